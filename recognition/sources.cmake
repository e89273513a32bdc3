voxlet_library(recognition
  SOURCES
    recognition/audio.cpp
    recognition/captions.cpp
    recognition/cue_echo.cpp
    recognition/engine.cpp
    recognition/languages.cpp
    recognition/localpack.cpp
    recognition/speech.cpp
    recognition/transcription.cpp
  DEPENDS voxlet_cloud voxlet_store)
voxlet_embed(voxlet_recognition recognition/fallback_program.py kFallbackProgram)
voxlet_embed(voxlet_recognition recognition/caption_program.py kCaptionProgram)
voxlet_tests(recognition NEEDS_BINARY
  recognition/audio_test.cpp
  recognition/captions_test.cpp
  recognition/cue_echo_test.cpp
  recognition/engine_test.cpp
  recognition/languages_test.cpp
  recognition/localpack_test.cpp
  recognition/transcription_test.cpp)
voxlet_bench(recognition
  bench/audio_bench.cpp
  bench/cloud_bench.cpp
  bench/speech.cpp)
if(VOXLET_BENCH)
  # The daemon's network helper is the executable itself.
  target_compile_definitions(recognition_bench PRIVATE VOXLET_BINARY="${PROJECT_BINARY_DIR}/voxlet"
                                                      VOXLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(recognition_bench voxlet)
endif()
if(VOXLET_TESTS)
  # The cue tests take the cue the daemon really plays.
  target_compile_definitions(recognition_tests PRIVATE VOXLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
