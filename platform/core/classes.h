// The root classes: objects, assignable objects and owned components.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace vcl {

// Root of the class tree. Objects are told apart with dynamic_cast and are never copied.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();

  // The unqualified name of the object's class, e.g. "TBitmap".
  virtual std::string ClassName() const;
};

// An object whose content can be copied from another object with Assign.
class TPersistent : public TObject {
 public:
  // Copies Source into this object. The base asks Source->AssignTo(this); a null Source, or one
  // that cannot handle this object either, raises EConvertError.
  virtual void Assign(TPersistent* Source);

 protected:
  // Copies this object into Dest; the base raises EConvertError "Cannot assign a <this> to a <Dest>".
  virtual void AssignTo(TPersistent* Dest);
  // Raises EConvertError "Cannot assign a <Source or nil> to a <this>".
  [[noreturn]] void AssignError(TPersistent* Source);
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TOperation { opInsert, opRemove };

// A component may own other components; the owner destroys what it owns. Whoever keeps a raw
// pointer to a component learns of its destruction through Notification(component, opRemove):
// the component's owner and the owner's other components are told, and so is every component
// linked to it with FreeNotification.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // Raises EListError for an index outside 0..ComponentCount()-1.
  TComponent* Components(int Index) const;

  // Makes this component the owner of AComponent (taking it from a previous owner) and tells
  // everyone through Notification(AComponent, opInsert). Raises EInvalidOperation when AComponent
  // is this component or one of its owners.
  void InsertComponent(TComponent* AComponent);
  // Gives up ownership of AComponent (nothing when not owned here) and sends opRemove.
  void RemoveComponent(TComponent* AComponent);

  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value) { name_ = Value; }

  // Called when AComponent is inserted or removed. The base forwards it to every owned component
  // and forgets a removed component's free-notification link; overrides call the base.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

  // Links this component and A so that each is told of the other's destruction.
  void FreeNotification(TComponent* A);
  void RemoveFreeNotification(TComponent* A);

 private:
  void Unlink(TComponent* A);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  std::string name_;
};

}  // namespace vcl
