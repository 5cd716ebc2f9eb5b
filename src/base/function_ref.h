#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tavlik {

template <class Signature>
class FunctionRef;

/// Non-owning reference to a callable: one indirect call, no allocation, cheap to copy. The
/// callable must outlive the reference (a lambda passed straight into a call is fine).
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  /// An empty reference (calling it is an error; test with operator bool).
  FunctionRef() = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept {  // NOLINT(google-explicit-constructor): used like a callable
    using Target = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<Target> ||
                  (std::is_pointer_v<Target> &&
                   std::is_function_v<std::remove_pointer_t<Target>>)) {
      using Fn = std::conditional_t<std::is_function_v<Target>, Target*, Target>;
      target_.fn = reinterpret_cast<void (*)()>(static_cast<Fn>(f));
      call_ = [](Storage s, Args... args) -> R {
        return static_cast<R>(reinterpret_cast<Fn>(s.fn)(std::forward<Args>(args)...));
      };
    } else {
      target_.obj = const_cast<void*>(static_cast<const volatile void*>(std::addressof(f)));
      call_ = [](Storage s, Args... args) -> R {
        return static_cast<R>((*static_cast<Target*>(s.obj))(std::forward<Args>(args)...));
      };
    }
  }

  /// Calls the referenced callable.
  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }
  /// False for a default-constructed (empty) reference.
  explicit operator bool() const { return call_ != nullptr; }

 private:
  union Storage {
    void* obj;
    void (*fn)();
  };
  Storage target_{nullptr};
  R (*call_)(Storage, Args...) = nullptr;
};

}  // namespace tavlik
