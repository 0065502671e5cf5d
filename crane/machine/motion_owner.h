// motion_owner.h: MotionOwner, the record of which sequence drives the crane.
//
// The scan and the load workflows each claim the crane for a run and give it
// back when the run ends, so that one never starts while the other moves the
// spreader. The operator's layout and plan changes (place, plan, truck drop,
// a truck result taken in) open an edit while they work: no run starts on a
// layout that is being replaced, and no edit is taken while a load carries a
// plan out. Nothing here waits: a conflicting claim or edit is refused at once
// with a text naming what holds the crane, and nothing else changes.
//
// Built once at start-up and shared by pointer. Any thread. Its one lock is
// taken last, under any other (the workflows claim under their own), and
// nothing is called while it is held.
#pragma once

#include <mutex>

#include "libcommon/error.h"

namespace crane {

enum class MotionSequence { kNone, kScan, kLoad };

class MotionOwner {
 public:
  // An open edit; closed when destroyed. Empty (closes nothing) when made
  // without an owner.
  class Edit {
   public:
    Edit() = default;
    explicit Edit(MotionOwner* owner) : owner_(owner) {}
    Edit(Edit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Edit& operator=(Edit&& o) noexcept;
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    ~Edit();

   private:
    MotionOwner* owner_ = nullptr;
  };

  // Takes the crane for a run of `seq`. Refused while the other sequence runs
  // or an edit is open; taking it again for the sequence that holds it is no
  // conflict (each workflow refuses its own second run first). `took` tells
  // whether this call took a free crane.
  common::Status Claim(MotionSequence seq, bool* took = nullptr);
  // Gives the crane back; nothing when `seq` does not hold it.
  void Release(MotionSequence seq);
  MotionSequence Holder() const;
  // No run holds the crane and no edit is open: a PLC trigger may start one.
  bool Idle() const;
  // Opens an edit of the layout or plan; refused while a load runs.
  common::Result<Edit> BeginEdit();

  // Whether a start failed on one of the refusals above (no fault recorded).
  static bool IsRefusal(const common::Status& st);

 private:
  void endEdit();

  mutable std::mutex mu_;
  MotionSequence holder_ = MotionSequence::kNone;
  int edits_ = 0;
};

// A claim given back on scope exit unless kept: a start that fails after
// claiming leaves the crane free. A null owner claims nothing.
class MotionClaim {
 public:
  MotionClaim(MotionOwner* owner, MotionSequence seq);
  MotionClaim(const MotionClaim&) = delete;
  MotionClaim& operator=(const MotionClaim&) = delete;
  ~MotionClaim();
  const common::Status& status() const { return status_; }
  void Keep() { kept_ = true; }

 private:
  MotionOwner* owner_;
  MotionSequence seq_;
  common::Status status_;
  bool took_ = false;  // only a claim that took the crane gives it back
  bool kept_ = false;
};

// An edit of `owner`, or an empty one without an owner.
common::Result<MotionOwner::Edit> BeginLayoutEdit(MotionOwner* owner);

}  // namespace crane
