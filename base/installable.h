// A process-wide facility that a test can replace, and the one way to replace
// anything process-wide for a scope: a facility, or a module's variable (a
// replaceable routine held in a std::function, a path, a setting).
//
//   // platform/clock.h
//   inline constinit base::Installable<Clock> ClockFacility{SystemClock};
//   inline Clock& GetClock() { return ClockFacility.Get(); }
//
//   // a test
//   base::ScopedOverride installed(platform::ClockFacility, fake_clock);
//   base::ScopedOverride loader(conf::Initialize, [] { return ...; });
//
// An override puts back what it replaced, not the system's own, so nested
// overrides unwind in order.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace base {

// Holds the installed instance of a facility of interface T, or nothing: then
// Get gives the system's own.
//
// Tasks read it, so the slot is an atomic pointer: Get sees either the
// instance before an Install or the one after, never a torn one. It does not
// keep an instance alive: whoever installs one keeps it until it is
// uninstalled and no task uses it any more, which in practice means that
// installs happen before tasks start and are undone after they end (a test's
// fixture). The product installs nothing and runs on the system's own.
template <class T>
class Installable {
 public:
  using System = T& (*)();

  constexpr explicit Installable(System system) noexcept : system_(system) {}
  Installable(const Installable&) = delete;
  Installable& operator=(const Installable&) = delete;

  T& Get() const noexcept {
    T* installed = installed_.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : system_();
  }

  // Installs `instance` (not owned; nullptr: the system's own again) and
  // returns the one it replaces, nullptr when that was the system's own.
  T* Install(T* instance) noexcept { return installed_.exchange(instance, std::memory_order_acq_rel); }

 private:
  std::atomic<T*> installed_{nullptr};
  System system_;
};

// Replaces what a variable holds for the life of the object and puts the
// previous value back at its end. Like the variable itself, it is meant for
// code that runs while no task reads the variable.
template <class T>
class [[nodiscard]] ScopedOverride {
 public:
  ScopedOverride(T& variable, std::type_identity_t<T> value)
      : variable_(variable), previous_(std::exchange(variable, std::move(value))) {}
  // Keeps the current value and puts it back at the end: for a scope that
  // changes the variable several times.
  explicit ScopedOverride(T& variable) : variable_(variable), previous_(variable) {}
  ~ScopedOverride() { variable_ = std::move(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // What the variable held before, and will hold again.
  const T& Previous() const { return previous_; }

 private:
  T& variable_;
  T previous_;
};

// The same for a facility: installs `instance` and at the end reinstalls the
// one it replaced.
template <class T>
class [[nodiscard]] ScopedOverride<Installable<T>> {
 public:
  ScopedOverride(Installable<T>& facility, T& instance) : facility_(facility), previous_(facility.Install(&instance)) {}
  ~ScopedOverride() { facility_.Install(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Installable<T>& facility_;
  T* previous_;
};

template <class T>
ScopedOverride(Installable<T>&, std::type_identity_t<T>&) -> ScopedOverride<Installable<T>>;

}  // namespace base
