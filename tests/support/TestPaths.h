// The places of this build tree that the tests and benchmarks read or start:
// the source tree, the program folder, the test data, the maker's simulator
// and the tool programs. They are compiled into one generated file of the
// build tree (cmake/LodraTestPaths.cmake), not into every test file, so that
// a test file compiles to the same object in every clone and build folder of
// the same sources and a second clone takes it from the compiler cache.
//
// Every test program and benchmark that links lodra_test_paths has this
// header included before its own text. The macros are pointers to
// NUL-terminated strings, not string literals: build a longer path with
// std::string or std::filesystem::path, never by putting literals beside them.
#pragma once

namespace lodratest {

// The source tree's root.
const char* SourceDir();
// The program folder: every program of the system and the test builds of them.
const char* BinDir();
// tests/data of the source tree.
const char* TestDataDir();
// The maker's simulator (tools/maker-sim/maker_sim.py).
const char* MakerSim();
// The skin generator's program (tools/skin-gen).
const char* SkinGen();
// The engine node's program (tools/engine-node).
const char* EngineNode();
// The transfer benchmark's reference script (bench/p2p_reference.py).
const char* P2pReference();

} // namespace lodratest

#define LODRA_SOURCE_DIR (::lodratest::SourceDir())
#define LODRA_BIN_DIR (::lodratest::BinDir())
#define LODRA_TEST_DATA_DIR (::lodratest::TestDataDir())
#define LODRA_MAKER_SIM (::lodratest::MakerSim())
#define LODRA_SKIN_GEN (::lodratest::SkinGen())
#define LODRA_ENGINE_NODE (::lodratest::EngineNode())
#define LODRA_P2P_REFERENCE (::lodratest::P2pReference())
// The same in every build tree.
#define LODRA_PYTHON "/usr/bin/python3"
