#pragma once
// Answers that may outlive the object that asked for them.
//
// An object that starts work elsewhere (a queue, a timer, an alert, another
// process) and wants the answer back holds an OwnerToken naming itself. The
// answer reaches the object through the token only while the object lives,
// and only on the main thread:
//
//   class Page {
//       void refresh() {
//           platform::runThenCallback(platform::globalQueue(), token_,
//               [path = path_] { return countItems(path); },       // on the queue
//               [](Page& self, int n) { self.showCount(n); });      // main queue, while Page lives
//       }
//       platform::OwnerToken<Page> token_{this};   // last member: retired first
//   };
//
// The owner is destroyed on the main thread and the guarded callbacks run
// there too, so a callback that found its owner alive has it for its whole
// run. Other threads only carry the token and post; they never touch the
// owner. Objects owned through shared_ptr use weak_from_this instead, and Qt
// widgets that are deleted by their parent a QPointer.

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/core/Dispatch.h"

namespace platform {

template <class Owner>
class OwnerToken {
  public:
    explicit OwnerToken(Owner* owner) : owner_(std::make_shared<std::atomic<Owner*>>(owner)) {}
    ~OwnerToken() { retire(); }
    OwnerToken(const OwnerToken&) = delete;
    OwnerToken& operator=(const OwnerToken&) = delete;

    // The owner is going: nothing reaches it from now on. A destructor that
    // still does work calls this first, so that answers arriving meanwhile
    // (and its own code asking isAlive) see it gone.
    void retire() { owner_->store(nullptr, std::memory_order_release); }
    bool isAlive() const { return owner_->load(std::memory_order_acquire) != nullptr; }

    // A callable for an answer given on the main thread (an alert's reply, a
    // timer on the main queue): calls fn(owner, args...) while the owner lives.
    template <class Fn>
    auto bind(Fn fn) const {
        return [owner = owner_, fn = std::move(fn)](auto&&... args) mutable {
            if (Owner* o = owner->load(std::memory_order_acquire))
                fn(*o, std::forward<decltype(args)>(args)...);
        };
    }

    // Posts fn(owner) to the main queue; it runs there while the owner lives.
    // Callable from any thread.
    template <class Fn>
    void post(Fn fn) const {
        mainQueue()->async(bind(std::move(fn)));
    }

    // A callable for an answer given on any thread (an observer, a process
    // watcher): each call posts fn(owner, args...) to the main queue, where
    // it runs while the owner lives. The arguments are copied.
    template <class Fn>
    auto bindToMain(Fn fn) const {
        return [owner = owner_, fn = std::move(fn)](auto... args) {
            mainQueue()->async([owner, fn, args...]() mutable {
                if (Owner* o = owner->load(std::memory_order_acquire)) fn(*o, args...);
            });
        };
    }

  private:
    template <class O, class W, class C, class D>
    friend void runThenCallback(const DispatchQueuePtr&, const OwnerToken<O>&, W, C, D);

    std::shared_ptr<std::atomic<Owner*>> owner_;
};

// Runs `work` on `queue`, then `callback(owner, result)` (or `callback(owner)`
// when the work returns nothing) on the main queue while the owner lives.
// When the owner is gone by then, `dropped(result)` runs there instead: a
// result that holds something (an open handle, a mounted folder) gives it back.
template <class Owner, class Work, class Callback, class Dropped>
void runThenCallback(const DispatchQueuePtr& queue, const OwnerToken<Owner>& token, Work work,
                     Callback callback, Dropped dropped) {
    queue->async([owner = token.owner_, work = std::move(work), callback = std::move(callback),
                  dropped = std::move(dropped)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            mainQueue()->async(
                [owner, callback = std::move(callback), dropped = std::move(dropped)]() mutable {
                    if (Owner* o = owner->load(std::memory_order_acquire))
                        callback(*o);
                    else
                        dropped();
                });
        } else {
            auto result = work();
            mainQueue()->async([owner, callback = std::move(callback), dropped = std::move(dropped),
                                result = std::move(result)]() mutable {
                if (Owner* o = owner->load(std::memory_order_acquire))
                    callback(*o, std::move(result));
                else
                    dropped(std::move(result));
            });
        }
    });
}

// The same for a result that needs nothing given back.
template <class Owner, class Work, class Callback>
void runThenCallback(const DispatchQueuePtr& queue, const OwnerToken<Owner>& token, Work work,
                     Callback callback) {
    runThenCallback(queue, token, std::move(work), std::move(callback), [](auto&&...) {});
}

}  // namespace platform
