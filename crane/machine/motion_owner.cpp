// motion_owner.cpp: the claims, edits and refusal texts of MotionOwner.
#include "crane/machine/motion_owner.h"

#include <string>

namespace crane {

namespace {

// IsRefusal compares whole messages with these texts, so a refusal must reach it unchanged; one
// with a prefix added is no longer recognised.
constexpr char kScanRunning[] = "scan workflow is running";
constexpr char kLoadRunning[] = "loading workflow is running";
constexpr char kEditing[] = "cylinder placement or loading plan is being changed";

common::Error refusal(const char* text) {
  return common::Error(text, common::ErrorKind::kInvalid);
}

}  // namespace

MotionOwner::Edit& MotionOwner::Edit::operator=(Edit&& o) noexcept {
  if (this != &o) {
    // The edit already held is closed before the other is taken over, and the source is emptied,
    // so each opened edit lowers the count once.
    if (owner_ != nullptr) owner_->endEdit();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

MotionOwner::Edit::~Edit() {
  if (owner_ != nullptr) owner_->endEdit();
}

common::Status MotionOwner::Claim(MotionSequence seq, bool* took) {
  std::lock_guard lk(mu_);
  if (took != nullptr) *took = false;
  if (holder_ != MotionSequence::kNone && holder_ != seq) {
    return refusal(holder_ == MotionSequence::kScan ? kScanRunning : kLoadRunning);
  }
  if (edits_ > 0) return refusal(kEditing);
  // Read before `holder_` is overwritten: a repeated claim by the holder succeeds but reports
  // false.
  if (took != nullptr) *took = holder_ == MotionSequence::kNone;
  holder_ = seq;
  return common::OkStatus();
}

void MotionOwner::Release(MotionSequence seq) {
  std::lock_guard lk(mu_);
  if (holder_ == seq) holder_ = MotionSequence::kNone;
}

MotionSequence MotionOwner::Holder() const {
  std::lock_guard lk(mu_);
  return holder_;
}

bool MotionOwner::Idle() const {
  std::lock_guard lk(mu_);
  return holder_ == MotionSequence::kNone && edits_ == 0;
}

common::Result<MotionOwner::Edit> MotionOwner::BeginEdit() {
  std::lock_guard lk(mu_);
  // Only a load blocks an edit; one may open during a scan. Edits are counted, so several can be
  // open together, and Claim is refused until the last one closes.
  if (holder_ == MotionSequence::kLoad) return refusal(kLoadRunning);
  edits_++;
  return Edit(this);
}

void MotionOwner::endEdit() {
  std::lock_guard lk(mu_);
  if (edits_ > 0) edits_--;
}

bool MotionOwner::IsRefusal(const common::Status& st) {
  if (st.ok() || st.error().Kind() != common::ErrorKind::kInvalid) return false;
  const std::string text = st.error().Message();
  return text == kScanRunning || text == kLoadRunning || text == kEditing;
}

MotionClaim::MotionClaim(MotionOwner* owner, MotionSequence seq) : owner_(owner), seq_(seq) {
  if (owner_ != nullptr) status_ = owner_->Claim(seq, &took_);
}

MotionClaim::~MotionClaim() {
  // A refused or repeated claim has `took_` false, so it cannot release a run that another claim
  // started. After Keep, the crane stays held until Release is called.
  if (owner_ != nullptr && took_ && !kept_) owner_->Release(seq_);
}

common::Result<MotionOwner::Edit> BeginLayoutEdit(MotionOwner* owner) {
  if (owner == nullptr) return MotionOwner::Edit();
  return owner->BeginEdit();
}

}  // namespace crane
