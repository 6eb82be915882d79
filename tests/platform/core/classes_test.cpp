/*
 * Exercises component ownership and removal notices first, then the errors of Assign, colour
 * conversion, formatting and allocation. The component tests build small trees through the owner
 * argument of the constructor, delete a member or the owner, and read the outcome from the owner's
 * list, the raw held pointers or a shared log. Two helper classes override Notification: Holder
 * only reacts to a removal, while Chain deletes another component in the middle of one. Owned
 * components go with their owner unless a test deletes them sooner, and ownerless ones live on the
 * stack or are deleted by hand.
 */
#include "platform/core/classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/colors.h"
#include "platform/core/sysutils.h"

namespace vcl {
namespace {

// Holds a raw pointer to another component and forgets it when told of its removal; logs every
// removal it hears of.
class Holder : public TComponent {
 public:
  Holder(TComponent* AOwner, std::vector<std::string>* Log = nullptr) : TComponent(AOwner), log_(Log) {}
  // This body runs before the base destructor, so a form logs its own end ahead of the entries for
  // the components it owns. The log must outlive the holder.
  ~Holder() override {
    if (log_) log_->push_back("destroy " + Name());
  }
  void Notification(TComponent* AComponent, TOperation Operation) override {
    if (Operation == opRemove) {
      if (log_) log_->push_back(Name() + " hears " + AComponent->Name());
      if (AComponent == held) held = nullptr;
    }
    TComponent::Notification(AComponent, Operation);
  }
  TComponent* held = nullptr;

 private:
  std::vector<std::string>* log_;
};

Holder* Named(Holder* H, const char* Name) {
  H->SetName(Name);
  return H;
}

// The form logs no "hears" line of its own, because its Holder part is already gone when its
// components are destroyed, and virtual calls then reach the base version.
TEST(Component, OwnerListsAndDestroysItsComponents) {
  std::vector<std::string> log;
  auto* form = Named(new Holder(nullptr, &log), "form");
  auto* a = Named(new Holder(form, &log), "a");
  auto* b = Named(new Holder(form, &log), "b");
  ASSERT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->Components(0), a);
  EXPECT_EQ(form->Components(1), b);
  EXPECT_EQ(b->Owner(), form);
  // With two components the valid indexes are 0 and 1, so 2 is the first one refused.
  try {
    form->Components(2);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  a->held = b;
  delete form;
  // The last one goes first, and the remaining one forgets it before it is destroyed.
  std::vector<std::string> expected = {"destroy form", "a hears b", "destroy b", "destroy a"};
  EXPECT_EQ(log, expected);
}

TEST(Component, DestroyedComponentNotifiesOwnerSiblingsAndFreeNotifiers) {
  Holder form(nullptr);
  auto* sibling = new Holder(&form);
  auto* victim = new Holder(&form);
  Holder outsider(nullptr);
  sibling->held = victim;
  outsider.held = victim;
  // The outsider shares no owner with the victim, so this link is what gets it told.
  victim->FreeNotification(&outsider);
  delete victim;
  EXPECT_EQ(sibling->held, nullptr);
  EXPECT_EQ(outsider.held, nullptr);
  EXPECT_EQ(form.ComponentCount(), 1);
}

TEST(Component, FreeNotificationIsMutualAndRemovable) {
  auto* a = new Holder(nullptr);
  auto* b = new Holder(nullptr);
  a->held = b;
  b->held = a;
  a->FreeNotification(b);
  a->FreeNotification(b);  // linked once
  // The link was requested on a, yet deleting b still reaches a, which shows that it works in both
  // directions.
  delete b;                // a is told, and forgets the link
  EXPECT_EQ(a->held, nullptr);
  auto* c = new Holder(nullptr);
  a->held = c;
  c->FreeNotification(a);
  c->RemoveFreeNotification(a);
  delete c;
  EXPECT_NE(a->held, nullptr);  // unlinked: not told
  delete a;
}

// Destroys another component when it hears of a removal.
class Chain : public TComponent {
 public:
  using TComponent::TComponent;
  // The exchange empties next before the delete starts, because that delete sends removal notices
  // of its own and can re-enter this method. The test against AComponent avoids deleting a
  // component that is already on its way out.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && next && AComponent != next) delete std::exchange(next, nullptr);
  }
  TComponent* next = nullptr;
};

TEST(Component, ComponentsDestroyingEachOtherDuringNotification) {
  auto* form = new TComponent(nullptr);
  auto* a = new Chain(form);
  auto* b = new Chain(form);
  auto* c = new Chain(form);
  // Deleting b leads a to delete c as well, so the form drops from three components to one.
  a->next = c;
  b->FreeNotification(a);
  delete b;  // a hears it and destroys c
  EXPECT_EQ(form->ComponentCount(), 1);
  EXPECT_EQ(form->Components(0), a);
  auto* e = new Chain(form);
  // The list is now a, e, d and a last one. Announcing the last one removes e too, so an index or
  // count the owner took before the announcement would be stale.
  auto* d = new Chain(form);
  d->next = e;
  new Chain(form);
  delete form;  // while the last one is announced, d destroys e out of the owner's list
}

TEST(Component, InsertMovesOwnershipAndRefusesCycles) {
  TComponent first(nullptr), second(nullptr);
  auto* c = new TComponent(&first);
  // The component must leave the first list on the way, or both owners would destroy it.
  second.InsertComponent(c);
  EXPECT_EQ(c->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(second.ComponentCount(), 1);
  // The second component already owns c, so putting it inside c would close a loop of owners.
  EXPECT_THROW(c->InsertComponent(&second), EInvalidOperation);
  EXPECT_THROW(c->InsertComponent(c), EInvalidOperation);
  // Removal gives up ownership without destroying, which is why the test deletes c itself.
  second.RemoveComponent(c);
  EXPECT_EQ(c->Owner(), nullptr);
  delete c;
}

// Adds no assignment support, so Assign ends in the conversion error.
class TWidget : public TPersistent {};

TEST(Persistent, AssignErrorNamesBothClasses) {
  TWidget w;
  TComponent c(nullptr);
  EXPECT_EQ(w.ClassName(), "TWidget");
  try {
    w.Assign(&c);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TComponent to a TWidget");
  }
  try {
    w.Assign(nullptr);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a nil to a TWidget");
  }
}

TEST(Colors, SystemColoursResolveOthersPassThrough) {
  EXPECT_EQ(clWindow, static_cast<TColor>(0xFF000005u));
  EXPECT_EQ(clInfoBk, static_cast<TColor>(0xFF000018u));
  EXPECT_EQ(ColorToRGB(clBtnFace), 0xF0F0F0);
  EXPECT_EQ(ColorToRGB(clWindow), clWhite);
  EXPECT_EQ(ColorToRGB(clWindowText), clBlack);
  EXPECT_EQ(ColorToRGB(clHighlight), 0xD77800);
  EXPECT_EQ(ColorToRGB(static_cast<TColor>(0xFF0000C8u)), clBlack);  // unknown index
  EXPECT_EQ(ColorToRGB(clNone), clNone);
  EXPECT_EQ(ColorToRGB(0x123456), 0x123456);
  // Red sits in the lowest byte: 1 + (2 << 8) + (3 << 16) gives 0x030201. By the same order
  // 0xD77800 above has blue 0xD7, green 0x78 and red 0.
  TColor c = RGB(1, 2, 3);
  EXPECT_EQ(c, 0x030201);
  EXPECT_EQ(GetRValue(c), 1);
  EXPECT_EQ(GetGValue(c), 2);
  EXPECT_EQ(GetBValue(c), 3);
}

TEST(SysUtils, FormatAndAllocMem) {
  EXPECT_EQ(Format("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(Format("%s", ""), "");
  // A request for zero bytes yields null without raising, while a negative size raises just like
  // one over the limit.
  EXPECT_EQ(AllocMem(0), nullptr);
  EXPECT_THROW(AllocMem(-1), EOutOfMemory);
  EXPECT_THROW(AllocMem(MaxBlockSize + 1), EOutOfMemory);
  EXPECT_EQ(EOutOfMemory().Message(), "Out of memory");
}

}  // namespace
}  // namespace vcl
