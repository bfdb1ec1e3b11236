#pragma once

#include <chrono>

// A thread that outlives its owner: an owner that cannot wait for its thread (a read a server does not
// answer) leaves it a LingeringWork, held until the thread is done. Before the program unloads what
// such threads may still be inside (the database driver), it waits for all of them, for a bounded time.
class LingeringWork final
{
public:
    LingeringWork();
    ~LingeringWork();
    LingeringWork(LingeringWork &&other) noexcept;
    LingeringWork &operator=(LingeringWork &&other) noexcept;
    LingeringWork(const LingeringWork &) = delete;
    LingeringWork &operator=(const LingeringWork &) = delete;

    // True once no LingeringWork is held, within `wait`.
    static bool waitForAll(std::chrono::milliseconds wait);

private:
    void end();

    bool m_held = true;
};
