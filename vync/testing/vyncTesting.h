// SPDX-License-Identifier: MIT
// Test and benchmark use only, not part of the library's interface.
//
// TestLoop runs kelMainLoop on its own thread; the test thread hands it work
// through a pipe, so library calls of the server side stay on that thread.
#pragma once

#include "kel.h"
#include "vync.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

class TestLoop {
 public:
  TestLoop() {
    if (pipe(wake_) != 0) abort();
    kelAddInput(&input_, wake_[0], onWake, this);
    // A procedure may stop the loop (kelQuit): it is entered again, as a
    // program that runs its loop in steps would.
    thread_ = std::thread([this] {
      while (!done_ && kelMainLoop() == 0) {
      }
    });
  }
  ~TestLoop() {
    run([this] {
      done_ = true;
      kelQuit();
    });
    thread_.join();
    kelCancelInput(input_);
    close(wake_[0]);
    close(wake_[1]);
  }

  // Runs fn on the loop thread and returns its result.
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(fn);
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.push_back([task] { (*task)(); });
    }
    char b = 1;
    if (write(wake_[1], &b, 1) != 1) abort();
    return result.get();
  }

 private:
  static void onWake(void *data, int *fd, KelInputId *) {
    auto *self = static_cast<TestLoop *>(data);
    char b;
    if (read(*fd, &b, 1) != 1) return;
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      fn = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    fn();
  }

  int wake_[2];
  bool done_ = false;  // loop thread only
  KelInputId input_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
};

// Waits until pred holds (true) or the time is up (false).
template <typename P>
bool eventually(P pred, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// v as a server receives it from client `owner`: sent over the wire and
// decoded as the library decodes a client's frame, so its symbols are ones
// the library may collect. Each symbol is renamed to its name and a '~' (the
// names of the value given were made by this process, and those stay). Null
// when the decoder refuses it (a limit); v stays the caller's. Defined in
// the target vync_testing_received, which links the library's internals.
VynValue vynTestReceived(VynValue v, int owner);

// Bytes the symbol table holds now (the same target).
size_t vynTestSymbolTableBytes();
