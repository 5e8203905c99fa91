# The window tests try the update notice end to end with `tavvel-keyed`: the program linked
# with a manifest that trusts a key pair made here at configure time and asks no real feed,
# so a loopback feed signed with the secret half can offer it a release. The key pair stays
# in the build folder; `tavvel` itself holds only the key given by TAVVEL_UPDATE_KEY.
# Sets TAVVEL_TEST_UPDATE_KEY_DIR and TAVVEL_TEST_UPDATE_KEY, or leaves them empty when
# minisign is missing (the keyed test is then not built).
set(TAVVEL_TEST_UPDATE_KEY_DIR "")
set(TAVVEL_TEST_UPDATE_KEY "")
find_program(TAVVEL_MINISIGN minisign)
if(TAVVEL_MINISIGN)
  set(key_dir "${CMAKE_BINARY_DIR}/test-update-key")
  if(NOT EXISTS "${key_dir}/key.pub")
    file(MAKE_DIRECTORY "${key_dir}")
    execute_process(
      COMMAND "${TAVVEL_MINISIGN}" -G -W -p "${key_dir}/key.pub" -s "${key_dir}/key.sec"
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "The test update key could not be made with minisign: ${why}")
    endif()
  endif()
  # The Base64 of the key file's text, as TAVVEL_UPDATE_KEY holds it.
  execute_process(
    COMMAND base64 -w0 "${key_dir}/key.pub"
    OUTPUT_VARIABLE key RESULT_VARIABLE encoded OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT encoded EQUAL 0)
    message(FATAL_ERROR "The test update key could not be encoded.")
  endif()
  set(TAVVEL_TEST_UPDATE_KEY_DIR "${key_dir}")
  set(TAVVEL_TEST_UPDATE_KEY "${key}")
endif()
