// Cancellation and request-scoped values. Every blocking call takes a
// `const Context&`: a worker's context ends at shutdown, a request's when the
// client goes away or the server stops. Work checks `done()` at safe points,
// waits with `wait_for()` instead of sleeping, and hooks `on_done()` to
// interrupt what cannot poll (a SQLite statement, a child process).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vc {

namespace detail {
struct ContextState;
struct ContextValue;
}  // namespace detail

// A typed key for a context value; declare one per value as a static object:
//   inline const vc::ContextKey<RequestInfo> kRequestInfo;
template <class T>
struct ContextKey {};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never ends, holds no values.
  Context() = default;
  static Context background() { return {}; }

  bool done() const;
  // Why the context ended: the cause given to cancel(), else Canceled or
  // DeadlineExceeded ("context canceled", "context deadline exceeded").
  std::optional<Error> err() const;
  // ok() while running, the error once done.
  Status check() const;
  std::optional<SteadyTime> deadline() const;

  // Waits up to d; true when the context ended (possibly before d passed).
  bool wait_for(Duration d) const;
  bool wait_until(SteadyTime t) const;
  void wait() const;

  // Runs fn once when the context ends (at once if it already has), on the
  // thread that ends it. Destroying the handle unregisters fn and, if fn is
  // running on another thread, waits for it to return, so fn never outlives
  // the handle.
  class [[nodiscard]] Callback {
   public:
    Callback() = default;
    Callback(Callback&& other) noexcept;
    Callback& operator=(Callback&& other) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  Callback on_done(std::function<void()> fn) const;

  // The same values, but never ends (for work that must finish although the
  // request that started it is gone).
  Context detach() const;

  template <class T>
  Context with_value(const ContextKey<T>& key, std::shared_ptr<const T> value) const {
    return with_value_impl(&key, std::static_pointer_cast<const void>(std::move(value)));
  }
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(value_impl(&key));
  }

 private:
  friend class CancelSource;
  Context with_value_impl(const void* key, std::shared_ptr<const void> value) const;
  const void* value_impl(const void* key) const;

  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<const detail::ContextValue> values_;
};

// Owns the cancellation of a context derived from a parent: the child ends
// when cancel() is called, when the parent ends, at its deadline, or when the
// source is destroyed.
class CancelSource {
 public:
  explicit CancelSource(const Context& parent);
  CancelSource(const Context& parent, Duration timeout);
  CancelSource(const Context& parent, Context::SteadyTime deadline);
  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  const Context& context() const { return ctx_; }
  // Ends the context with the given cause (first call wins).
  void cancel(std::optional<Error> cause = std::nullopt) const;

 private:
  void init(const Context& parent, std::optional<Context::SteadyTime> deadline);
  Context ctx_;
};

inline const Sentinel kCanceled{ErrorKind::Canceled, "context canceled"};
inline const Sentinel kDeadlineExceeded{ErrorKind::DeadlineExceeded, "context deadline exceeded"};

}  // namespace vc
