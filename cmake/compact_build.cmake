# A build and its sanitizer and fuzzing twins must fit a small disk: archives are thin (they
# name their objects rather than copy them) and linked debug sections are compressed. The
# presets keep line tables only, enough for backtraces; the debug preset keeps everything.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
add_link_options(-Wl,--compress-debug-sections=zlib)
