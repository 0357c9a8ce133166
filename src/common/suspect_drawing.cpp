// The suspect's mark each thread carries.
#include "common/suspect_drawing.h"

namespace tarnix {

namespace {
thread_local SuspectDrawing::Scope* marked = nullptr;
}

SuspectDrawing::Scope::Scope(bool suspect) noexcept : active_(suspect) {
    if (!active_) return;
    outer_ = marked;
    marked = this;
}

SuspectDrawing::Scope::~Scope() {
    if (!active_) return;
    marked = outer_;
    // The turn goes back only now that nothing of this scope's can start another piece of work.
    turn.reset();
}

SuspectDrawing::Scope* SuspectDrawing::current() noexcept { return marked; }

}  // namespace tarnix
