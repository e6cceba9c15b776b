#include "uPexFlashControl.h"

using namespace Platform;

TPexFlashControl::TPexFlashControl(TComponent* AOwner) : TPexControl(AOwner) {}

TPexFlashControl::~TPexFlashControl() {
    StopMovie();
}

bool TPexFlashControl::LoadMovie(const std::string&, const std::string&) {
    // Without a player object there is nothing to load into.
    StopMovie();
    return false;
}

void TPexFlashControl::PlayMovie() {}

void TPexFlashControl::StopMovie() {
    FPlaying = false;
}
