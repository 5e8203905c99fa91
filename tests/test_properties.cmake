# Read by ctest once the test programs have listed their tests (the lists are in
# test_<area>_TESTS).

# The tests against a real llama-server exercise that server and our test support (the GGUF
# writer, the tiny model, the server runner); no product code yet.
# The grammar tests run our conversion against the server, so they are product tests.
if(test_engine_peer_TESTS)
  set(support_only ${test_engine_peer_TESTS})
  list(FILTER support_only EXCLUDE REGEX "^GrammarPeer\\.")
  list(FILTER support_only EXCLUDE REGEX "^ChatEnginePeer\\.")
  list(FILTER support_only EXCLUDE REGEX "^LlamaProviderPeer\\.")
  # The embedding provider, store and search against the server are product tests too.
  list(FILTER support_only EXCLUDE REGEX "^EmbeddingPeer\\.")
  # A model downloaded by the downloader, then loaded by the chat engine: product code.
  list(FILTER support_only EXCLUDE REGEX "^ModelDownloadPeer\\.")
  # The classification of an import relayed to the server: product code.
  list(FILTER support_only EXCLUDE REGEX "^ImportClassifyPeer\\.")
  set_tests_properties(${support_only}
    PROPERTIES LABELS "engine_peer;peer;server_and_test_support")
  set(download_peer ${test_engine_peer_TESTS})
  list(FILTER download_peer INCLUDE REGEX "^ModelDownloadPeer\\.")
  if(download_peer)
    set_tests_properties(${download_peer} PROPERTIES LABELS "engine_peer;peer")
  endif()
endif()

# The kill tests repeat a kill of a writing process many times and take most of the suite's
# wall time. A high cost makes ctest -j start them first, beside the rest, instead of leaving
# them to run alone at the end; the label lets a run pick them out or leave them.
if(test_database_TESTS)
  set_tests_properties(MigrationKill.OldVersionOrCurrentNeverBetween
    PROPERTIES COST 10000 LABELS "database;kill")
endif()
if(test_filesystem_TESTS)
  set_tests_properties(SettingsConcurrency.KilledSaveLeavesOldOrNewFile
    GuardedReplaceTest.KilledBatchNeverLeavesACutFile
    PROPERTIES COST 10000 LABELS "filesystem;kill")
endif()

if(test_services_TESTS)
  set_tests_properties(MemoryWriteTest.AKilledWriterNeverLeavesACutDocument
    PROPERTIES LABELS "services;kill")
endif()

if(test_convert_TESTS)
  set_tests_properties(Staging.KilledCommitNeverLeavesATruncatedPicture
    PROPERTIES COST 10000 LABELS "convert;kill")
endif()

# Every install writes the build folder's install_manifest.txt, which the install tests read.
if(test_install_TESTS)
  set_tests_properties(${test_install_TESTS} PROPERTIES RESOURCE_LOCK install_manifest)
endif()

# Every start-up reaps the left-over servers of the llama-server beside the executable, so a
# test process starting up beside this test could reap its planted orphan first.
if(test_engine_peer_TESTS)
  set_tests_properties(SidecarPeer.StartUpStopsAServerThatAKilledOwnerLeftBehind
    PROPERTIES RUN_SERIAL TRUE)
endif()

# Sending 64 MiB as a JSON array of numbers holds the array several times over (about 5 GB at
# its peak); run alone, it cannot push the tests beside it out of memory.
if(test_commands_TESTS)
  set_tests_properties(WriteFilledOutput.SixtyFourMebibytesAreTheLimitChecksBeforeTheFolder
    PROPERTIES RUN_SERIAL TRUE)
endif()

# Every window test brings its own display, bus, driver and program, whose web view alone
# keeps a processor or more busy: counted as two processors, ctest -j runs no more of them at
# once than the machine carries, and a high cost starts them early beside the quick tests.
# The page helpers' own tests run against a fake driver and cost nothing of that.
if(test_window_TESTS)
  set(window_sessions ${test_window_TESTS})
  list(FILTER window_sessions EXCLUDE REGEX "^PageStaleElements\\.")
  set_tests_properties(${window_sessions} PROPERTIES PROCESSORS 2 COST 1000)
endif()

# The tests that reach fontconfig or libsecret: their leak stacks must be unwound slowly to
# reach the library functions tests/lsan.supp names (ASan builds only read the option).
if(test_commands_TESTS)
  set_tests_properties(UserSettingsCommands.AvailableFontsAndLabels
    UserSettingsCommands.SystemFontsAgreeWithFcList
    PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
endif()
# Poppler loads fontconfig's configuration when it first draws a page's text.
if(test_convert_TESTS)
  set(pdf_font_tests ${test_convert_TESTS})
  list(FILTER pdf_font_tests INCLUDE REGEX "^Pdf(Fixtures|Harvest)\\.")
  if(pdf_font_tests)
    set_tests_properties(${pdf_font_tests}
      PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
endif()
# The PDF export builds its private font sets through fontconfig; the PDF import reaches it
# through poppler in the program the invoke tests run.
foreach(area commands services lib)
  if(test_${area}_TESTS)
    set(export_font_tests ${test_${area}_TESTS})
    list(FILTER export_font_tests INCLUDE REGEX
      "^(ExportPdf\\.|PdfRenderer\\.|PdfStyle\\.|SeriesExport\\.|PlaceholderInvoke\\.|ImportInvoke\\.|InvokeToolTest\\.OutWritesARawBytesAnswerToTheFile$)")
    if(export_font_tests)
      set_tests_properties(${export_font_tests}
        PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
  endif()
endforeach()
if(test_secrets_TESTS)
  set(keyring_tests ${test_secrets_TESTS})
  list(FILTER keyring_tests INCLUDE REGEX "^KeyringSession\\.")
  if(keyring_tests)
    set_tests_properties(${keyring_tests}
      PROPERTIES ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
endif()
