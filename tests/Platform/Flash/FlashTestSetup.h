// What a Flash test program does before the test environment makes the
// application: the scheme goes in, and the players find the Ruffle files the
// build copied into the program folder.
#pragma once

#include <string>

#include "Platform/Flash/FlashPlayer.h"

namespace testflash {

inline bool PrepareFlashPlayers() {
    Platform::RegisterFlashSchemes();
    Platform::SetFlashPlayerDirForTesting(std::string(LODRA_BIN_DIR) + "/Flash/ruffle/");
    return true;
}

} // namespace testflash
