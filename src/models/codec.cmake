# The one JSON codec of the wire records, state files and documents.
quorvel_library(models_codec
  SOURCES codec.cpp
  DEPS quorvel_base)

quorvel_test(models_codec_test
  SOURCES codec_test.cpp
  DEPS quorvel_models_codec)
