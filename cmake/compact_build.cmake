# A build must fit a small disk: linked debug sections are compressed, and the presets keep
# line tables only, enough for backtraces; the debug preset keeps everything.
add_link_options(-Wl,--compress-debug-sections=zlib)
