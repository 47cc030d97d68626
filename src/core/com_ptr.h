// ComPtr: owns one reference to an automation object (AddRef/Release), the way the driver holds objects it
// creates or receives.
#pragma once

#include <utility>

namespace dct {

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  // Takes a new reference of its own.
  explicit ComPtr(T* object) noexcept : p_(object) {
    if (p_) p_->AddRef();
  }
  // Adopts a reference the caller already holds.
  static ComPtr Adopt(T* object) noexcept {
    ComPtr result;
    result.p_ = object;
    return result;
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

}  // namespace dct
