# Generates the legal manifest from the bodies in SRC: each digest is the SHA-256 of the
# body after its front matter, by the same rule the program checks at start-up (only "\n"
# line ends count). Writes OUT_JSON and OUT_CPP (the manifest as a byte table).
# Run again (it runs on every build where a body or this script changed):
#   cmake -DSRC=resources/legal -DOUT_JSON=manifest.json -DOUT_CPP=manifest.cpp -P cmake/legal_manifest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/legal_documents.cmake)

function(strip_frontmatter text out)
  string(LENGTH "${text}" len)
  set(result "${text}")
  if(len GREATER_EQUAL 4)
    string(SUBSTRING "${text}" 0 4 head)
    if(head STREQUAL "---\n")
      string(SUBSTRING "${text}" 4 -1 rest)
      string(FIND "${rest}" "\n---\n" at)
      if(at GREATER_EQUAL 0)
        math(EXPR from "${at} + 5")
        string(SUBSTRING "${rest}" ${from} -1 result)
      endif()
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP stamp "%Y-%m-%dT%H:%M:%S" UTC)
string(TIMESTAMP micros "%f" UTC)
string(SUBSTRING "${micros}" 0 3 millis)
set(json "{\n  \"manifest_version\": \"1\",\n  \"generated_at\": \"${stamp}.${millis}Z\",\n  \"documents\": [")
set(sep "")
foreach(doc ${TAVVEL_LEGAL_DOCUMENTS})
  string(REPLACE "|" ";" f "${doc}")
  list(GET f 0 id)
  list(GET f 1 file)
  list(GET f 2 version)
  list(GET f 3 title)
  list(GET f 4 language)
  list(GET f 5 required)
  list(GET f 6 order)
  list(GET f 7 threshold)
  if(NOT EXISTS ${SRC}/${file})
    message(FATAL_ERROR "The legal body ${SRC}/${file} is missing.")
  endif()
  file(READ ${SRC}/${file} body)
  strip_frontmatter("${body}" stripped)
  string(SHA256 digest "${stripped}")
  string(APPEND json "${sep}\n    {\"id\": \"${id}\", \"file\": \"${file}\", \"version\": \"${version}\", \"sha256\": \"${digest}\", \"title\": \"${title}\", \"language\": \"${language}\", \"required\": ${required}, \"order\": ${order}, \"requires_reaccept_above_version\": \"${threshold}\"}")
  set(sep ",")
endforeach()
string(APPEND json "\n  ]\n}\n")
file(WRITE ${OUT_JSON} "${json}")

file(READ ${OUT_JSON} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT_CPP}.tmp "// Generated from resources/legal by cmake/legal_manifest.cmake; do not edit.
#include <string_view>
namespace tavvel_lib::legal::detail {
static const unsigned char kBytes[] = {${bytes}0};
extern const std::string_view kManifestText;
const std::string_view kManifestText(reinterpret_cast<const char*>(kBytes), ${size});
}
")
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_CPP}.tmp)
