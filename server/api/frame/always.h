// A service the server always runs, as the service set and the records
// hold it: never nothing, with no default, so a set or a record made
// without it does not compile and nothing that reads it asks whether it is
// there.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vc::api {

// A reference to the service: one that lives longer than every frame (the
// server's own, an Off form, a test's `d.queries = q_.get()`), or one the
// holder keeps alive (an adapter made for the set, given as a shared_ptr),
// shared by every copy.
template <class T>
class Always {
 public:
  Always(T& given) : p_(&given) {}  // NOLINT(google-explicit-constructor): reads as the member
  template <class U>
  requires std::convertible_to<U*, T*> Always(
      std::shared_ptr<U> kept)  // NOLINT(google-explicit-constructor)
      : kept_(std::move(kept)), p_(kept_.get()) {
    if (p_ == nullptr) std::abort();  // a service, never none
  }
  // The same service seen through a base or as const.
  template <class U>
  requires(std::convertible_to<U*, T*> && !std::same_as<U, T>)
      Always(const Always<U>& other)  // NOLINT(google-explicit-constructor)
      : kept_(other.kept_), p_(other.p_) {}
  Always(std::nullptr_t) = delete;
  Always& operator=(T* given) {
    if (given == nullptr) std::abort();  // a test's own service, never none
    kept_.reset();
    p_ = given;
    return *this;
  }
  template <class U>
  requires std::convertible_to<U*, T*> Always& operator=(std::shared_ptr<U> kept) {
    return *this = Always(std::move(kept));
  }
  Always& operator=(std::nullptr_t) = delete;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // The service for a package's record that holds a shared_ptr: it keeps
  // the service alive as long as this does.
  std::shared_ptr<T> shared() const { return std::shared_ptr<T>(kept_, p_); }

 private:
  template <class>
  friend class Always;
  std::shared_ptr<T> kept_;
  T* p_;
};

// A question the set always answers (`Always<bool()> tmdb_configured`): a
// function that is never empty.
template <class R, class... Args>
class Always<R(Args...)> {
 public:
  template <class F>
  requires std::is_invocable_r_v<R, const F&, Args...> &&
      (!std::same_as<std::remove_cvref_t<F>, Always>)Always(F f)
      : f_(std::move(f)) {  // NOLINT(google-explicit-constructor)
    if (!f_) std::abort();  // an answer, never none
  }
  Always(std::nullptr_t) = delete;
  Always& operator=(std::nullptr_t) = delete;
  R operator()(Args... args) const { return f_(std::forward<Args>(args)...); }

 private:
  std::function<R(Args...)> f_;
};

}  // namespace vc::api
