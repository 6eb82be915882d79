/*
 * Names objects by their run-time type, lets two objects negotiate a copy, and keeps the component
 * ownership tree and its mutual links consistent as components come and go. An Assign that the
 * target does not handle passes to the source's AssignTo and ends in EConvertError if that
 * declines too. Both ends of an ownership or link are updated before Notification carries the news
 * down the tree. A dying component cuts its free-notification links first, then deletes its
 * children, then leaves its owner.
 */
#include "platform/core/classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/core/sysutils.h"

namespace vcl {

TObject::~TObject() = default;

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangled text is a malloc block, hence std::free as the deleter; on failure the raw name
  // is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  std::string name = status == 0 ? demangled.get() : mangled;
  size_t colons = name.rfind("::");
  // "vcl::TBitmap" has its last "::" at 3, so the text from 5 on, "TBitmap", is returned.
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

void TPersistent::Assign(TPersistent* Source) {
  if (!Source) AssignError(nullptr);
  Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) { Dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* Source) {
  std::string source = Source ? Source->ClassName() : "nil";
  throw EConvertError(Format("Cannot assign a %s to a %s", source.c_str(), ClassName().c_str()));
}

namespace {
void Erase(std::vector<TComponent*>& List, TComponent* C) {
  auto it = std::find(List.begin(), List.end(), C);
  if (it != List.end()) List.erase(it);
}
}  // namespace

TComponent::TComponent(TComponent* AOwner) {
  // The opInsert sent from here also reaches this component while its derived constructors have
  // not run, so it gets only the base Notification.
  if (AOwner) AOwner->InsertComponent(this);
}

// Links are undone before anyone is told, so a Notification that destroys further components
// never meets this one half-removed; lists are walked by index, re-checked after every call.
TComponent::~TComponent() {
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    Erase(other->freeNotifies_, this);
    other->Notification(this, opRemove);
  }
  while (!components_.empty()) {
    TComponent* child = components_.back();
    components_.pop_back();
    // With no owner set, the child's destructor does not call RemoveComponent on this
    // half-destroyed owner.
    child->owner_ = nullptr;
    // The derived part of this owner is gone, so only the base forwarding to the remaining
    // components runs: they forget the child before it is destroyed.
    TComponent::Notification(child, opRemove);
    delete child;
  }
  if (owner_) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) throw EListError(Index);
  return components_[static_cast<size_t>(Index)];
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->owner_ == this) return;
  for (TComponent* c = this; c; c = c->owner_)
    if (c == AComponent) throw EInvalidOperation("A component cannot own itself or its owner");
  if (AComponent->owner_) AComponent->owner_->RemoveComponent(AComponent);
  components_.push_back(AComponent);
  AComponent->owner_ = this;
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->owner_ != this) return;
  Erase(components_, AComponent);
  AComponent->owner_ = nullptr;
  Notification(AComponent, opRemove);
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent) Unlink(AComponent);
  // Walks backwards because an override may remove components; an index that has fallen off the
  // shortened list is skipped.
  for (size_t i = components_.size(); i-- > 0;) {
    if (i >= components_.size()) continue;
    components_[i]->Notification(AComponent, Operation);
  }
}

void TComponent::FreeNotification(TComponent* A) {
  if (!A || A == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), A) != freeNotifies_.end()) return;
  freeNotifies_.push_back(A);
  // The link is stored on both sides, so whichever component dies first can find the other.
  A->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* A) {
  if (A) Unlink(A);
}

void TComponent::Unlink(TComponent* A) {
  Erase(freeNotifies_, A);
  Erase(A->freeNotifies_, this);
}

}  // namespace vcl
