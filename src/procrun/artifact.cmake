# Release manager: manifest, download and verification, activation, pruning
# and rollback; build information of executables.
quorvel_library(procrun_buildinfo
  SOURCES buildinfo.cpp
  DEPS quorvel_base
  PRIVATE_DEPS quorvel_os_file)

quorvel_library(procrun_artifact
  SOURCES artifact.cpp artifact_manifest.cpp artifact_store.cpp artifact_download.cpp artifact_activate.cpp
          artifact_stream.cpp
  DEPS quorvel_base quorvel_models_codec quorvel_procrun_events quorvel_procrun_buildinfo quorvel_httpclient quorvel_os_disk
       quorvel_os_platform_names quorvel_os_proctools quorvel_sentry
  PRIVATE_DEPS quorvel_os_file quorvel_config_redact OpenSSL::Crypto PkgConfig::ZSTD fmt::fmt nlohmann_json::nlohmann_json)

quorvel_test(procrun_buildinfo_test
  SOURCES buildinfo_test.cpp
  DEPS quorvel_procrun_buildinfo)

quorvel_test(procrun_artifact_stream_test
  SOURCES artifact_stream_test.cpp
  DEPS quorvel_procrun_artifact)

# Against the stand-in update server (tests/appliance) with the fake component
# program as the released executable.
quorvel_test(procrun_artifact_test
  SOURCES artifact_test.cpp
  DEPS quorvel_procrun_artifact)
add_dependencies(procrun_artifact_test quorvel-fake-component)
target_compile_definitions(procrun_artifact_test PRIVATE
  QUORVEL_FAKE_COMPONENT="$<TARGET_FILE:quorvel-fake-component>")
