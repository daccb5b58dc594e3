// The MMI resource: operator sessions on a slot's CAM menus.  A UI action is
// made by the control service, asks the resource manager for enter_menu,
// attaches to the MMI session the CAM opens, shows the CAM's menus, lists and
// enquiries as screens and sends the operator's answers back, and ends on the
// operator's close, on the CAM's close or when the CAM never opens its
// session.  Screens a CAM shows without an operator session are passed on as
// unsolicited ones.
#include "mmi.h"

#include <atomic>
#include <cstdlib>

#include <platform/log.h>
#include <platform/ticks.h>

#include "../libci.h"
#include "../libci_internal.h"
#include "../os/ci_msg.h"
#include "dvbtext.h"

using vornal::thrift::mmi::MMIScreen;
using vornal::thrift::mmi::ScreenType;

mmi_rm_services mmi_rm{};

namespace {

constexpr uint32_t DBG_MMI = 0x1000;
constexpr uint32_t ATTACH_TIMEOUT = 500;  // ticks: 5 s for the CAM to open its MMI session

constexpr uint32_t TAG_CLOSE_MMI = 0x9F8800;
constexpr uint32_t TAG_ENQ = 0x9F8807;
constexpr uint32_t TEXT_MAX = 80;       // longer text objects are shown empty
constexpr uint16_t DECODED_MAX = 81;    // bytes of one decoded text
constexpr uint8_t ANSWER_MAX = 40;      // characters of an enquiry's answer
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

bool debug() { return (ci_settings().debug_mask & DBG_MMI) != 0; }

// Releases the slot's UI action; its handle, for the session-closed event.
int32_t release(mmi_context& context) {
    mmi_ui_action* a = context.current.get();
    if (a == nullptr) return 0;
    if (a->session != nullptr) mmi_rm.set_session_context(*a->session, nullptr);
    const int32_t handle = a->handle;
    context.current.reset();
    return handle;
}

// Decodes n bytes of a CAM text: what came out, up to its first NUL.
std::string decode(const uint8_t* bytes, uint32_t n, uint32_t flags) {
    uint8_t out[DECODED_MAX];
    uint16_t length = DECODED_MAX;
    decode_dvb_text(bytes, out, n, &length, flags);
    std::string text(reinterpret_cast<const char*>(out), length);
    return text.substr(0, text.find('\0'));
}

// Reads the text object at pos (tag, length field, text) within the body:
// false when it does not fit, else its text and pos moved past it.
bool read_mmi_text(const uint8_t* body, uint32_t length, uint32_t& pos, uint32_t flags, std::string& text) {
    if (pos >= length || length - pos < 4) return false;
    uint32_t n = 0;
    const int off = apdu_length_decode(body + pos + 3, length - pos - 3, &n);
    if (off < 0) return false;
    const uint32_t start = pos + 3 + static_cast<uint32_t>(off);
    if (start > length || n > length - start) return false;  // runs past the body: no more objects
    text = n > TEXT_MAX ? std::string() : decode(body + start, n, flags);
    pos = start + n;
    return true;
}

}  // namespace

MMIScreen build_mmi_screen(uint8_t index, uint32_t tag, const uint8_t* body, uint32_t length, uint32_t flags) {
    MMIScreen screen;
    screen.ScreenIndex = index;
    screen.responseSize = 0;
    screen.blindResponse = false;
    if (tag == TAG_ENQ) {
        screen.type = ScreenType::MMI_ENQUIRY_OBJECT;
        screen.blindResponse = length > 0 && (body[0] & 0x01) != 0;
        const uint8_t expected = length > 1 ? body[1] : 0;
        screen.responseSize = static_cast<int8_t>(expected > ANSWER_MAX ? ANSWER_MAX : expected);
        if (length > 2) screen.mainBody.push_back(decode(body + 2, length - 2, flags));
        return screen;
    }
    screen.type = tag == 0x9F8809 || tag == 0x9F880A ? ScreenType::MMI_MENU_OBJECT : ScreenType::MMI_LIST_OBJECT;
    if (length == 0) return screen;
    const uint8_t choices = body[0];
    uint32_t pos = 1;
    std::string* heads[] = {&screen.title, &screen.subTitle, &screen.bottomText};
    for (std::string* h : heads)
        if (!read_mmi_text(body, length, pos, flags, *h)) return screen;
    std::string item;
    while (screen.mainBody.size() < choices && pos < length && read_mmi_text(body, length, pos, flags, item))
        screen.mainBody.push_back(item);
    return screen;
}

namespace {

// Shows the CAM's object as the operator's next screen (the context is locked).
bool display(mmi_context& context, mmi_ui_action& a, const apdu_env& env) {
    a.screenIndex = static_cast<uint8_t>(a.screenIndex + 1);
    const MMIScreen screen = build_mmi_screen(a.screenIndex, env.tag, env.body, env.length, a.textFlags);
    a.screenType = static_cast<uint8_t>(screen.type);
    a.screenBlind = screen.blindResponse ? 1 : 0;
    if (debug())
        vornal::logSys(LOG_INFO, "MMI%u: screen %u type %u for ui action %d", context.slot, a.screenIndex,
                       a.screenType, a.handle);
    ci_task().post_mmi_screen(context.slot, a.handle, screen);
    return true;
}

mmi_ui_action* by_handle(mmi_context& context, int32_t handle) {
    mmi_ui_action* a = context.current.get();
    return a != nullptr && handle != 0 && a->handle == handle ? a : nullptr;
}

}  // namespace

void mmi_context_reset(mmi_context& context, uint8_t slot, uint32_t textConversion) {
    // The character tables are looked up once, when the stack starts, not at a CAM's first screen.
    if (textConversion != 0) check_dvb_text_tables();
    std::lock_guard<std::mutex> lock(context.mutex);
    context.slot = slot;
    context.textConversion = textConversion;
    context.current.reset();
}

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

int mmi_hold_enter_menu(mmi_context& context) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = context.current.get();
    if (a == nullptr || a->state != 0) return 0;
    a->state = 1;
    a->stamp = vornal::ticks();
    return 1;
}

void mmi_hold_attach(mmi_context& context, rm_session& session) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = context.current.get();
    if (a == nullptr || a->state != 1) return;
    a->session = &session;
    mmi_rm.set_session_context(session, a);
    a->state = 2;
    a->stamp = vornal::ticks();
}

void mmi_hold_detach(mmi_context& context, rm_session& session) {
    int32_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        mmi_ui_action* a = context.current.get();
        if (a != nullptr && mmi_rm.session_context(session) == a) ended = release(context);
        else mmi_rm.set_session_context(session, nullptr);
    }
    if (ended != 0) ci_task().post_mmi_session_closed(context.slot, ended);
}

bool mmi_hold_display(mmi_context& context, const apdu_env& env) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = context.current.get();
    rm_session* session = static_cast<rm_session*>(env.session);
    if (a == nullptr || a->state != 2 || a->session != session || mmi_rm.session_context(*session) != a) return false;
    return display(context, *a, env);
}

void mmi_hold_tick(mmi_context& context) {
    int32_t ended = 0;
    {
        std::lock_guard<std::mutex> lock(context.mutex);
        mmi_ui_action* a = context.current.get();
        if (a == nullptr) return;
        if (a->closeRequested != 0) {
            if (a->session != nullptr) {
                const uint8_t immediate = 0;
                if (mmi_rm.send_apdu(*a->session, TAG_CLOSE_MMI, &immediate, 1, 0) != 0) return;  // again next pass
            }
            ended = release(context);
        } else if (a->state == 0 || a->state == 1) {
            if (vornal::ticks() - a->stamp > ATTACH_TIMEOUT) {
                if (debug()) vornal::logSys(LOG_ERR, "MMI%u: ui action %u timed out", context.slot, a->state);
                ended = release(context);
            }
        } else if (a->state == 2) {
            if (a->cancelRequested != 0) {
                const uint8_t back = 0;
                mmi_rm.send_apdu(*a->session, a->screenType == 3 ? TAG_ANSW : TAG_MENU_ANSW, &back, 1, 0);
                a->cancelRequested = 0;
                a->answerText.clear();
            } else if (!a->answerText.empty()) {
                if (a->screenType == 3) {
                    std::string body(1, '\x01');
                    body += a->answerText.substr(0, 40);
                    mmi_rm.send_apdu(*a->session, TAG_ANSW, reinterpret_cast<const uint8_t*>(body.data()),
                                     static_cast<uint32_t>(body.size()), 0);
                } else {
                    const uint8_t choice = static_cast<uint8_t>(std::strtol(a->answerText.c_str(), nullptr, 10));
                    mmi_rm.send_apdu(*a->session, TAG_MENU_ANSW, &choice, 1, 0);
                }
                a->answerText.clear();
            }
        } else {
            a->closeRequested = 1;
        }
    }
    if (ended != 0) ci_task().post_mmi_session_closed(context.slot, ended);
}

int mmi_hold_end(mmi_context& context, int32_t handle) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    a->closeRequested = 1;
    return 0;
}

int mmi_hold_cancel(mmi_context& context, int32_t handle, uint8_t screenIndex) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    if (a->screenType == 0 || a->screenIndex != screenIndex) return -4;
    a->cancelRequested = 1;
    return 0;
}

int mmi_hold_answer(mmi_context& context, int32_t handle, uint8_t screenIndex, const std::string& text) {
    std::lock_guard<std::mutex> lock(context.mutex);
    mmi_ui_action* a = by_handle(context, handle);
    if (a == nullptr) return -3;
    if (a->screenType == 0 || a->screenIndex != screenIndex) return -4;
    a->answerText = text;
    if (debug()) {
        // An answer the CAM asked not to echo (a PIN) never reaches the log: its length only.
        if (a->screenBlind != 0)
            vornal::logSys(LOG_INFO, "MMI%u: answer to screen %u: %zu characters (blind)", context.slot,
                           screenIndex, text.size());
        else
            vornal::logSys(LOG_INFO, "MMI%u: answer to screen %u: %s", context.slot, screenIndex, text.c_str());
    }
    return 0;
}

bool send_display_to_ui(mmi_context* context, const apdu_env& env) {
    rm_session* session = static_cast<rm_session*>(env.session);
    if (session == nullptr || context == nullptr) return false;
    if (mmi_rm.session_context(*session) != nullptr) return mmi_hold_display(*context, env);
    const MMIScreen screen = build_mmi_screen(0, env.tag, env.body, env.length,
                                              context->textConversion != 0 ? MMI_TEXT_UTF8 : MMI_TEXT_RAW);
    if (debug())
        vornal::logSys(LOG_INFO, "MMI: Spontaneous Display Type %u on slot %u", static_cast<unsigned>(screen.type),
                       context->slot);
    ci_task().post_unsolicited_mmi_screen(context->slot, screen);
    return false;  // the CAM's session is closed
}
