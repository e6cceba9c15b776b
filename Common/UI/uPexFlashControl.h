// TPexFlashControl: the windowless control that shows a Flash movie inside a
// skinned window. This build carries its interface only: it holds no player
// yet, so it loads nothing (LoadMovie answers false), plays nothing and
// never starts a web engine; owners can make, place and hide it already.
#pragma once

#include <string>

#include "uPexControls.h"

class TPexFlashControl : public TPexControl {
public:
    explicit TPexFlashControl(Platform::TComponent* AOwner);
    ~TPexFlashControl() override;

    // From a resource (ResType not empty) or a file; false: nothing was loaded.
    bool LoadMovie(const std::string& NameOrFile, const std::string& ResType);
    void PlayMovie();
    virtual void StopMovie();
    bool Playing() const { return FPlaying; }

private:
    bool FPlaying = false;
};
