#include "app/logic/QVTourController.h"

#include "platform/gui/StringTable.h"

QVTourController::QVTourController(std::shared_ptr<QVTourView> view, Localizer localized)
    : view_(std::move(view)), localized_(std::move(localized)) {
    if (!localized_) localized_ = [](const std::string& key) { return key; };
}

void QVTourController::show() {
    // A second tour starts counting from the start again.
    step_ = 0;
    state_.page = 0;
    view_->showWindow();
    state_.stepCountText = std::to_string(kPageCount);  // the fixed "6"
    state_.step4NextTitle = localized_("next");
    state_.step4SkipEnabled = true;
    state_.step4SkipVisible = true;
    state_.stepCountVisible = false;
    state_.stepText = stepText();
    view_->render(state_);
}

std::string QVTourController::stepText() const {
    return platform::formatText(localized_("tourStepOfFormat"), {std::to_string(state_.page + 1)});
}

void QVTourController::next() {
    // Past the last page there is nothing to step to; the count stays with the page.
    if (state_.page + 1 >= kPageCount) return;
    ++step_;
    ++state_.page;
    state_.stepCountVisible = true;
    state_.stepText = stepText();
    view_->render(state_);
}

void QVTourController::previous() {
    if (state_.page == 0) return;
    --step_;
    --state_.page;
    if (step_ == 0) state_.stepCountVisible = false;
    state_.stepText = stepText();
    view_->render(state_);
}

void QVTourController::close() {
    view_->closeWindow();
}
