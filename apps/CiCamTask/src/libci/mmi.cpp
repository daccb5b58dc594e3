// The MMI resource: operator sessions on a slot's CAM menus.  A UI action is
// made by the control service, asks the resource manager for enter_menu,
// attaches to the MMI session the CAM opens, and ends on the operator's close,
// on the CAM's close or when the CAM never opens its session.
#include "mmi.h"

#include <atomic>
#include <cstdlib>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../slots/cam_slot.h"
#include "../task/libci_config.h"
#include "mmi_hold.h"

namespace {

constexpr uint32_t DBG_MMI = 0x1000;
constexpr uint32_t ATTACH_TIMEOUT = 500;  // ticks: 5 s for the CAM to open its MMI session

constexpr uint32_t TAG_CLOSE_MMI = 0x9F8800;
constexpr uint32_t TAG_ANSW = 0x9F8808;
constexpr uint32_t TAG_MENU_ANSW = 0x9F880B;

std::atomic<uint32_t> g_handles{0};

// Handles are counted, never 0 and never negative (negative results are errors).
int32_t next_handle() {
    for (;;) {
        const uint32_t v = (g_handles.fetch_add(1) + 1) & 0x7FFFFFFFu;
        if (v != 0) return static_cast<int32_t>(v);
    }
}

// The DBG_MMI bit of libci_config.debug_mask enables the timeout log in mmi_hold_tick.
bool debug() { return (libci_config.debug_mask & DBG_MMI) != 0; }

// Releases the slot's UI action; its handle, for the session-closed event.
int32_t release(mmi_context& context) {
    mmi_ui_action* a = context.current.get();
    if (a == nullptr) return 0;
    if (a->session != nullptr) rm_session_set_context(*a->session, nullptr);
    const int32_t handle = a->handle;
    context.current.reset();
    return handle;
}

// Handle 0 never matches.
mmi_ui_action* by_handle(mmi_context& context, int32_t handle) {
    mmi_ui_action* a = context.current.get();
    return a != nullptr && handle != 0 && a->handle == handle ? a : nullptr;
}

}  // namespace

// Drops any current action without posting a session-closed event.
void mmi_context_reset(mmi_context& context, uint8_t slot, uint32_t textConversion) {
    std::lock_guard<std::mutex> lock(context.mutex);
    context.slot = slot;
    context.textConversion = textConversion;
    context.current.reset();
}

// A slot has at most one UI action. A second open asks the current one to close and returns 0
// instead of a handle. A new action starts in state 0 with its attach clock running.
int32_t mmi_hold_open(mmi_context& context, uint32_t textFlags) {
    std::lock_guard<std::mutex> lock(context.mutex);
    if (context.current != nullptr) {
        context.current->closeRequested = 1;
        return 0;
    }
    auto a = std::make_unique<mmi_ui_action>();
    a->slotContext = &context;
    a->textFlags = textFlags;
    a->stamp = vornal::ticks();
    a->handle = next_handle();
    context.current = std::move(a);
    return context.current->handle;
}

// Allowed only from state 0; moves to state 1 and restarts the attach clock.
int mmi_hold_enter_menu(mmi_context& context) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = context.current.get();
    if (a == nullptr || a->state != 0) return 0;
    a->state = 1;
    a->stamp = vornal::ticks();
    return 1;
}

// Acts only in state 1: it links the action and the session both ways and moves to state 2.
void mmi_hold_attach(mmi_context& context, rm_session& session) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = context.current.get();
    if (a == nullptr || a->state != 1) return;
    a->session = &session;
    rm_session_set_context(session, a);
    a->state = 2;
    a->stamp = vornal::ticks();
}

// Ends the action only if this session belongs to it. The closed event is posted after the mutex
// is released.
void mmi_hold_detach(mmi_context& context, rm_session& session) {
    int32_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        mmi_ui_action* a = context.current.get();
        if (a != nullptr && rm_session_context(session) == a) ended = release(context);
        else rm_session_set_context(session, nullptr);
    }
    if (ended != 0) post_mmi_session_closed(context.slot, ended);
}

bool mmi_hold_display(mmi_context&, const apdu_env&) { return false; }

// The periodic step for the slot: pending close, attach timeout, then the operator's cancel or
// answer for the current screen.
void mmi_hold_tick(mmi_context& context) {
    int32_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        mmi_ui_action* a = context.current.get();
        if (a == nullptr) return;
        if (a->closeRequested != 0) {
            if (a->session != nullptr) {
                const uint8_t immediate = 0;
                // If the close APDU cannot be sent, the action is kept and closeRequested stays
                // set.
                if (RM_Send_Apdu(*a->session, TAG_CLOSE_MMI, &immediate, 1, 0) != 0) return;  // again next pass
            }
            ended = release(context);
        } else if (a->state == 0 || a->state == 1) {
            // The unsigned subtraction still holds when the tick counter wraps.
            if (vornal::ticks() - a->stamp > ATTACH_TIMEOUT) {
                if (debug()) vornal::logSys(LOG_ERR, "MMI%u: ui action %u timed out", context.slot, a->state);
                ended = release(context);
            }
        } else if (a->state == 2) {
            if (a->cancelRequested != 0) {
                const uint8_t back = 0;
                RM_Send_Apdu(*a->session, a->screenType == 3 ? TAG_ANSW : TAG_MENU_ANSW, &back, 1, 0);
                a->cancelRequested = 0;
                a->answerText.clear();
            } else if (!a->answerText.empty()) {
                if (a->screenType == 3) {
                    // The answer carries a leading 0x01 byte and at most 40 characters of text.
                    std::string body(1, '\x01');
                    body += a->answerText.substr(0, 40);
                    RM_Send_Apdu(*a->session, TAG_ANSW, reinterpret_cast<const uint8_t*>(body.data()),
                                 static_cast<uint32_t>(body.size()), 0);
                } else {
                    // The choice is parsed as decimal and cut to a byte: "3" gives 3, text that is
                    // not a number gives 0, and "300" gives 44.
                    const uint8_t choice = static_cast<uint8_t>(std::strtol(a->answerText.c_str(), nullptr, 10));
                    RM_Send_Apdu(*a->session, TAG_MENU_ANSW, &choice, 1, 0);
                }
                a->answerText.clear();
            }
        } else {
            // Any other state is closed on the next tick.
            a->closeRequested = 1;
        }
    }
    if (ended != 0) post_mmi_session_closed(context.slot, ended);
}

// Returns -3 for an unknown handle; the close itself happens in mmi_hold_tick.
int mmi_hold_end(mmi_context& context, int32_t handle) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    a->closeRequested = 1;
    return 0;
}

// Returns -4 when no screen is shown or the index names another screen; the cancel is sent on the
// next tick.
int mmi_hold_cancel(mmi_context& context, int32_t handle, uint8_t screenIndex) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    if (a->screenType == 0 || a->screenIndex != screenIndex) return -4;
    a->cancelRequested = 1;
    return 0;
}

// The text replaces any answer not yet sent and goes out on the next tick.
int mmi_hold_answer(mmi_context& context, int32_t handle, uint8_t screenIndex, const std::string& text) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    if (a->screenType == 0 || a->screenIndex != screenIndex) return -4;
    a->answerText = text;
    return 0;
}

// Until the screens are built, every CAM dialogue is closed.
bool send_display_to_ui(const apdu_env&) { return false; }

// ---- the slot-number front ends of the control service ----

int32_t mmi_slot_open(unsigned slot) {
    // 0 here means either no context for the slot or that an action was already open.
    mmi_context* c = rm_mmi_context(slot);
    return c == nullptr ? 0 : mmi_hold_open(*c, MMI_TEXT_UTF8);
}

// -2 means no context for the slot; handle 0 gives -3 without taking the lock.
int32_t mmi_slot_end(unsigned slot, int32_t handle) {
    mmi_context* c = rm_mmi_context(slot);
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_end(*c, handle);
}

int32_t mmi_slot_cancel(unsigned slot, int32_t handle, uint8_t screenIndex) {
    mmi_context* c = rm_mmi_context(slot);
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_cancel(*c, handle, screenIndex);
}

int32_t mmi_slot_answer(unsigned slot, int32_t handle, uint8_t screenIndex, const std::string& text) {
    mmi_context* c = rm_mmi_context(slot);
    if (c == nullptr) return -2;
    return handle == 0 ? -3 : mmi_hold_answer(*c, handle, screenIndex, text);
}
