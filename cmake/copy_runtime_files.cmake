# Copies the prebuilt runtime files that exist; missing ones are reported, not fatal,
# so the core still builds on a machine where setup has not run yet.
foreach(name vec0.so llama-server)
  if(EXISTS ${SRC}/${name})
    file(COPY ${SRC}/${name} DESTINATION ${DST} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    message(STATUS "${name} not found in ${SRC}: run scripts/setup")
  endif()
endforeach()
if(EXISTS ${SRC}/../models)
  file(COPY ${SRC}/../models DESTINATION ${DST}/..)
endif()
