// The page's playback controls over a replay: pause, resume and seek go to
// the replay player, whose clock is the server's running time.
#pragma once

#include "control.h"
#include "replay.h"

#include <atomic>
#include <memory>

namespace devsim {

class ReplayPlayback : public Playback {
public:
    explicit ReplayPlayback(std::shared_ptr<ReplayPlayer> player) : player_(std::move(player)) {}
    double Now() const override { return player_->Now(); }
    void Pause() override { player_->Pause(); }
    void Resume() override { player_->Resume(); }
    // Recording time; the player itself decides which events are due again.
    void Seek(double t) override {
        player_->Seek(t);
        ++seeks_;
    }
    void Step(double seconds) override { player_->Step(seconds); }
    bool Paused() const override { return player_->Position().paused; }
    std::uint64_t Seeks() const override { return seeks_; }

private:
    std::shared_ptr<ReplayPlayer> player_;
    std::atomic<std::uint64_t> seeks_{0};
};

}  // namespace devsim
