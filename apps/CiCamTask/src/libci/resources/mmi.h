#pragma once
// The MMI resource: the UI action that ties one operator session to one CAM
// MMI session, the slot's MMI context that holds it, the operations the
// resource manager and the control service call on it, and what it uses of
// the resource manager.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mmi_types.h"
#include "vendor_link.h"  // apdu_env: session is the rm_session, the body valid during the call only

struct rm_session;  // a session the host serves; owned by the resource manager
struct mmi_context;

// One operator session on a slot.
struct mmi_ui_action {
    uint8_t closeRequested = 0;
    uint8_t cancelRequested = 0;
    uint8_t state = 0;  // 0 created, 1 enter_menu requested, 2 attached to the CAM's MMI session
    mmi_context* slotContext = nullptr;
    rm_session* session = nullptr;
    uint32_t textFlags = 0;
    uint32_t stamp = 0;  // ticks of the last state change
    std::string answerText;
    uint8_t screenIndex = 0;
    uint8_t screenType = 0;  // of the last screen shown: 0 none, 1 menu, 2 list, 3 enquiry
    uint8_t screenBlind = 0; // the last screen is an enquiry whose answer is not echoed
    int32_t handle = 0;      // what the outside knows it by: a counter, never 0
};

// A slot's MMI context (part of the resource manager's slot record).
struct mmi_context {
    uint8_t slot = 0;
    uint32_t textConversion = 0;
    std::unique_ptr<mmi_ui_action> current;
    std::mutex mutex;
};

// Text flags of the screens: single-byte tables only, selector dropped,
// converted to UTF-8 (0x43); the same without conversion (0x03).
constexpr uint32_t MMI_TEXT_UTF8 = 0x43;
constexpr uint32_t MMI_TEXT_RAW = 0x03;

// The resource manager's services on a session: sending one APDU (0 when
// sent; a time-out of 0 sets none) and the context the MMI keeps on it (its
// UI action, or nullptr).  The resource manager fills them in at its setup,
// before any session exists.
struct mmi_rm_services {
    int (*send_apdu)(rm_session& session, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t timeoutMs);
    void* (*session_context)(const rm_session& session);
    void (*set_session_context)(rm_session& session, void* context);
};
extern mmi_rm_services mmi_rm;

// Resets a context (no UI action).
void mmi_context_reset(mmi_context& context, uint8_t slot, uint32_t textConversion);

// The handle of the new UI action, or 0 when the slot had one (that one is
// then to be closed).
int32_t mmi_hold_open(mmi_context& context, uint32_t textFlags);
// 1 when the slot's UI action moved from created to enter_menu requested.
int mmi_hold_enter_menu(mmi_context& context);
// The CAM opened its MMI session.
void mmi_hold_attach(mmi_context& context, rm_session& session);
// The CAM's MMI session closed or went.
void mmi_hold_detach(mmi_context& context, rm_session& session);
// An enq, menu or list of the CAM's MMI session: true when an operator's
// screen was posted.
bool mmi_hold_display(mmi_context& context, const apdu_env& env);
// The periodic step of the slot's UI action.
void mmi_hold_tick(mmi_context& context);
// 0, -3 (not the slot's UI action), -4 (not the screen shown).
int mmi_hold_end(mmi_context& context, int32_t handle);
int mmi_hold_cancel(mmi_context& context, int32_t handle, uint8_t screenIndex);
int mmi_hold_answer(mmi_context& context, int32_t handle, uint8_t screenIndex, const std::string& text);

// What the resource manager calls with an enq, menu or list APDU and the MMI
// context of the session's slot (nullptr: none): false makes it close the
// CAM's MMI session.
bool send_display_to_ui(mmi_context* context, const apdu_env& env);

// The screen of one CAM object (enq, menu_last/more, list_last/more), read
// within its body.
vornal::thrift::mmi::MMIScreen build_mmi_screen(uint8_t index, uint32_t tag, const uint8_t* body, uint32_t length,
                                                uint32_t textFlags);
