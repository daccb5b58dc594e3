// Roles on the input, CAM, module and output blocks, with the hand-overs
// between processes: configuration handshake, scan requests, NIM resets,
// output configurations.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <moduleipc/shm_cam.h>
#include <moduleipc/shm_module.h>
#include <moduleipc/shm_nim.h>
#include <moduleipc/shm_output.h>

#include "ipc_test_util.h"

using namespace ipctest;
namespace L = vornal::shm;

namespace {

// Polls the condition every 2 ms until the deadline, then checks it once more, so a condition that
// turns true during the last sleep still counts. Returns false only if that final check also
// fails.
bool waitFor(const std::function<bool()>& condition, int ms = vornal::test::PATIENT_WAIT_MS) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Every call with the same frequency gives byte-identical records. The handshake test relies on
// that when it writes the same data twice and expects no new version.
input_config_t rfConfig(int32_t frequency) {
    input_config_t c{};
    c.in_use = 1;
    c.frequency = frequency;
    c.mux_id1 = 0xFFFFFFFF;
    c.mux_id2 = 0xFFFFFFFF;
    c.kind_fields[0] = 7;
    return c;
}

// The tuner side in a child: takes configurations, locks on them, answers
// NIM resets and scans, until the stop bit 0x80000000 of the status word is
// set.  Its remultiplexer takes the reconfiguration over.
int tunerLoop(unsigned index) {
    // Uses the same type name and creator value as the parent's creator, which the agent then
    // reads back through logical_id, creator_value and type_name.
    shm_rf_input tuner(index, "DVB-S2", 0x30);
    if (tuner.link_to_shared_memory() != 0) return 1;
    // This remultiplexer is linked in the same child so that the reconfiguration bits the tuner
    // raises are consumed here and not left pending.
    shm_rfin_remuxer remuxer(index, LINK_TIMEOUT_NONE);
    if (remuxer.link_to_shared_memory() != 0) return 2;
    input_config_t current{};
    // The agent ends the loop by setting bit 0x80000000 from the parent, after which the child
    // returns 0 for waitChild.
    while (!tuner.test_bits(0x80000000ul, 0x80000000ul)) {
        // Each snapshot clears the 0xC00 bits, as the reset test expects. Without this pass
        // Check_input_ready would keep answering 2 and the parent's waits would time out.
        remuxer.get_nim_status_snapshot();
        if (tuner.Check_for_New_Config(&current, false)) {
            // The front-end lock follows whether the configuration just taken is in use.
            // NIM_TS_LOCKED is set only for an in-use record, so an empty configuration leaves the
            // input ready but unlocked, and Check_input_ready returns 1.
            tuner.Set_fe_locked(current.in_use != 0);
            if (current.in_use) tuner.set_bits(NIM_TS_LOCKED);
        }
        // A reset is answered by locking again at once, so the requester sees the input ready on
        // its next poll.
        if (tuner.Check_nim_reset()) {
            tuner.Set_fe_locked(true);
            tuner.set_bits(NIM_TS_LOCKED);
        }
        unsigned char code, option;
        sat_input_diseqc_config_t diseqc;
        // A positive return is the tag of a request taken just now; 0 means nothing is pending.
        // Each request is handed out once.
        int tag = tuner.Check_for_scan_request(code, option, diseqc);
        if (tag > 0) {
            // Progress 40, then a result that tells what the tuner saw.
            tuner.Scan_moving_to_next_frequency(40);
            // The 20 ms pause between progress and result gives the parent's 2 ms polling loop
            // time to observe status 40 before the final result replaces it.
            usleep(20000);
            // The sum is truncated to a byte. The parent recomputes it the same way, adding 0xFF
            // instead of the DiSEqC bytes when it sent none, because the tuner then receives byte1
            // = 0xFF and byte2 = 0.
            tuner.Scan_finished(static_cast<unsigned char>(code + option + diseqc.byte1 + diseqc.byte2));
        }
        usleep(1000);
    }
    return 0;
}

}  // namespace

TEST(InputBlock, ConfigurationHandshakeBetweenWriterAndTuner) {
    BlockRoot root;
    {
        // The creator sets up the block and is destroyed before the child starts, so during the
        // test only the child's tuner acts on the tuner side, and the agent links to the block
        // that remains.
        shm_rf_input creator(1, "DVB-S2", 0x30);
        ASSERT_EQ(0, creator.link_to_shared_memory());
    }
    pid_t tuner = startChild([] { return tunerLoop(1); });

    // Links with a timeout instead of LINK_TIMEOUT_NONE, since the child links concurrently.
    shm_base_rf_input agent(1, LINK_TIMEOUT_3S);
    ASSERT_EQ(0, agent.link_to_shared_memory());
    EXPECT_EQ(1u, agent.logical_id());
    EXPECT_EQ(0x30ul, agent.creator_value());
    EXPECT_EQ("DVB-S2", agent.type_name());

    unsigned char version = 0;
    input_config_t cfg = rfConfig(11778000);
    // A return of 1 means the data changed and was published. The version is written to the out
    // parameter, starting at 1 for the first publication in this block.
    ASSERT_EQ(1, agent.Set_configuration(agent.config_slot2(), &cfg, sizeof cfg, version, false));
    EXPECT_EQ(1, version);
    // Check_input_ready returns 0 once the tuner has taken this version and is locked. It returns
    // 2 while that is pending, 1 when ready but unlocked, and -2 for a superseded version.
    EXPECT_TRUE(waitFor([&] { return agent.Check_input_ready(version) == 0; }));
    EXPECT_TRUE(agent.Check_config_sync());
    // Get_mode and Query_Current_Config both report 2, the slot in force. The same call reported
    // -1 before any take-over in the next test.
    EXPECT_EQ(2, agent.Get_mode());
    input_config_t seen{};
    EXPECT_EQ(2, agent.Query_Current_Config(&seen, sizeof seen));
    EXPECT_EQ(11778000, seen.frequency);

    // The same data again: no new version, the current one is reported.
    unsigned char again = 0;
    // Identical bytes return 0 and publish nothing, but the out parameter still receives the
    // current version (1), so a caller can wait on it either way.
    EXPECT_EQ(0, agent.Set_configuration(agent.config_slot2(), &cfg, sizeof cfg, again, false));
    EXPECT_EQ(1, again);

    // A newer version makes the older one superseded.
    cfg.frequency = 12111000;
    unsigned char newer = 0;
    ASSERT_EQ(1, agent.Set_configuration(agent.config_slot2(), &cfg, sizeof cfg, newer, false));
    // The test expects version 3 here, not 2. Version 1 is then answered with -2, which tells a
    // waiter its configuration was replaced.
    EXPECT_EQ(3, newer);
    EXPECT_EQ(-2, agent.Check_input_ready(version));
    EXPECT_TRUE(waitFor([&] { return agent.Check_input_ready(newer) == 0; }));

    // Slot 2 released and slot 1 empty: the tuner runs no configuration,
    // so the input is ready but not locked.
    input_config_t none{};
    // Reuses `newer` as the out parameter, so the wait below is on the version of this release.
    ASSERT_EQ(1, agent.Set_configuration(agent.config_slot2(), &none, sizeof none, newer, false));
    EXPECT_TRUE(waitFor([&] { return agent.Check_input_ready(newer) == 1; }));
    EXPECT_EQ(0, agent.Get_mode());

    // Sets the stop bit watched by tunerLoop.
    agent.set_bits(0x80000000ul);
    EXPECT_EQ(0, waitChild(tuner));
}

TEST(InputBlock, TakeOverRulesOfTheTuner) {
    BlockRoot root;
    shm_rf_input tuner(2, "DVB-T2", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    shm_base_rf_input agent(2, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, agent.link_to_shared_memory());
    input_config_t out{};
    // Starting from 9 proves that the in_use of 0 checked after the loop was written by the last
    // take-over and not left over from initialisation.
    out.in_use = 9;

    // Nothing written yet: nothing to take, nothing to query.
    EXPECT_EQ(0, tuner.Check_for_New_Config(&out, false));
    EXPECT_EQ(-1, agent.Query_Current_Config(&out, sizeof out));

    // Each row checks the bits under mask 0xC03 after a take-over. keep_running leaves out 0x800
    // (0x401 instead of 0xC01), slot 2 adds 0x2, and an empty configuration keeps only 0xC00.
    struct Step {
        const char* what;
        int slot;              // slot the writer fills, 0 = clears slot 2
        int32_t frequency;
        bool keep_running;
        int result;
        unsigned long bits;    // status bits 0xC03 after the take-over
    } steps[] = {
        {"slot 1 changed", 1, 474000, false, 1, 0xC01},
        {"slot 1 changed, keep running", 1, 482000, true, 1, 0x401},
        {"slot 2", 2, 490000, false, 1, 0x403},
        {"no slot in use", 0, 0, false, 1, 0xC00},
    };
    for (const auto& s : steps) {
        // Clears 0xC00 left by the previous row, so each row's expected bits come only from its
        // own take-over.
        tuner.clear_bits(0xC00);
        unsigned char v;
        if (s.slot == 0) {
            input_config_t zero{};
            input_config_t one{};
            // Both slots are written with empty records, so neither is in use. The take-over still
            // returns 1 and copies an in_use of 0.
            agent.Set_configuration(agent.config_slot2(), &zero, sizeof zero, v, false);
            agent.Set_configuration(agent.config_slot1(), &one, sizeof one, v, false);
        } else {
            input_config_t c = rfConfig(s.frequency);
            agent.Set_configuration(s.slot == 1 ? agent.config_slot1() : agent.config_slot2(), &c, sizeof c, v,
                                    false);
        }
        EXPECT_EQ(s.result, tuner.Check_for_New_Config(&out, s.keep_running)) << s.what;
        EXPECT_EQ(s.bits, tuner.query_bits(0xC03)) << s.what;
        if (s.slot != 0) {
            EXPECT_EQ(s.frequency, out.frequency) << s.what;
        }
        EXPECT_TRUE(agent.Check_config_sync()) << s.what;
        // A second call without a new write returns 0, so each configuration is handed to the
        // tuner exactly once.
        EXPECT_EQ(0, tuner.Check_for_New_Config(&out, false)) << s.what << ": taken once";
    }
    EXPECT_EQ(0, out.in_use);

    // Mux changes reported by the tuner reach the writer once.
    input_config_t c = rfConfig(506000);
    unsigned char v;
    agent.Set_configuration(agent.config_slot1(), &c, sizeof c, v, false);
    // Returns 0 while the tuner has not taken the configuration, so there is no update to report
    // yet.
    EXPECT_EQ(0, agent.Get_updated_Config(&out, sizeof out, v, false)) << "not acknowledged yet";
    tuner.Check_for_New_Config(&out, false);
    tuner.Update_mux_ids(0x1234, 0x22D4);
    tuner.Update_Frequency_after_mux_change(506167);
    input_config_t updated{};
    // After the tuner changes mux ids and frequency, the writer gets the updated record once with
    // 1. The next call returns 0.
    EXPECT_EQ(1, agent.Get_updated_Config(&updated, sizeof updated, v, false));
    EXPECT_EQ(506167, updated.frequency);
    EXPECT_EQ(0x1234u, updated.mux_id1);
    EXPECT_EQ(0x22D4u, updated.mux_id2);
    EXPECT_EQ(0, agent.Get_updated_Config(&updated, sizeof updated, v, false));

    // Tuning status: nothing valid is 0 in mode 0 and -1 in other modes.
    uint8_t status[40];
    tuner.clear_bits(0x7);
    EXPECT_EQ(0, agent.Get_tuning_status_and_mode(status, sizeof status));
    // With status bit 0x1 set the mode is no longer 0, so an input without a valid tuning record
    // now answers -1.
    tuner.set_bits(0x1);
    EXPECT_EQ(-1, agent.Get_tuning_status_and_mode(status, sizeof status));
    uint8_t record[40] = {0x10, 0x27, 0, 0, 1};
    tuner.Set_tuning_status(record, sizeof record);
    // Once the tuner publishes a record it is copied byte for byte into the caller's buffer, and
    // the call returns 1.
    EXPECT_EQ(1, agent.Get_tuning_status_and_mode(status, sizeof status));
    EXPECT_EQ(0, std::memcmp(record, status, sizeof record));

    // Ready answers: pending reset or reconfiguration means keep waiting.
    tuner.Check_for_New_Config(&out, false);
    agent.Set_configuration(agent.config_slot1(), &c, sizeof c, v, false);
    c.frequency = 1;
    // Changing the frequency publishes a version the tuner has not taken, so readiness answers 2.
    agent.Set_configuration(agent.config_slot1(), &c, sizeof c, v, false);
    EXPECT_EQ(2, agent.Check_input_ready(v)) << "not acknowledged";
    tuner.Check_for_New_Config(&out, false);
    EXPECT_EQ(2, agent.Check_input_ready(v)) << "reconfigured bit still set";
    // Clearing the 0xC00 reconfiguration bits moves the answer from 2 to 1. Setting 0x18 then
    // makes the input ready.
    tuner.clear_bits(0xC00);
    EXPECT_EQ(1, agent.Check_input_ready(v)) << "not locked";
    tuner.set_bits(0x18);
    EXPECT_EQ(0, agent.Check_input_ready(v));
    // A pending reset request makes readiness answer 2 again even though the lock bits are set.
    agent.Request_nim_reset();
    EXPECT_EQ(2, agent.Check_input_ready(v));

    // Length and slot arguments outside the block are refused.
    uint8_t big[64] = {1};
    // A 64-byte record is larger than the slot and is refused with 0. A destination that is not
    // one of the block's slots is also refused with 0.
    EXPECT_EQ(0, agent.Set_configuration(agent.config_slot1(), big, sizeof big, v, false));
    input_config_t elsewhere{};
    EXPECT_EQ(0, agent.Set_configuration(&elsewhere, &c, sizeof c, v, false));
}

TEST(InputBlock, ScanRequestLifeCycleBetweenRequesterAndTuner) {
    BlockRoot root;
    {
        shm_rf_input creator(3, "DVB-S2", 0x30);
        ASSERT_EQ(0, creator.link_to_shared_memory());
    }
    pid_t tuner = startChild([] { return tunerLoop(3); });
    shm_base_rf_input agent(3, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, agent.link_to_shared_memory());
    // With no request ever posted, the status of any tag is -1.
    EXPECT_EQ(-1, agent.Query_Rf_Scan_Status(0x11)) << "no request ever posted";

    struct Row {
        unsigned char code, request_class, option;
        bool with_diseqc;
        uint8_t d1, d2;
    } rows[] = {
        {1, 1, 0, false, 0, 0}, {2, 14, 5, true, 3, 4}, {3, 0, 1, true, 0x10, 0}, {1, 1, 2, false, 0, 0},
    };
    int previous_tag = -1;
    for (const auto& r : rows) {
        sat_input_diseqc_config_t d{r.d1, r.d2};
        // Passing nullptr means no DiSEqC bytes. The returned tag holds the request class in bits
        // 4-7, as the next check shows.
        int tag = agent.Request_Scan(r.code, r.request_class, r.option, r.with_diseqc ? &d : nullptr);
        ASSERT_GT(tag, 0);
        EXPECT_EQ(r.request_class, tag >> 4);
        // While it runs no other request is accepted.
        EXPECT_EQ(-1, agent.Request_Scan(1, 1, 0, nullptr));
        // Example: row {1, 1, 2, no DiSEqC} gives 1 + 2 + 0xFF = 258, truncated to 2. Row {2, 14,
        // 5, 3, 4} gives 14. The status is compared as int8_t because negative results come back
        // as signed bytes.
        const uint8_t expected_result =
            static_cast<uint8_t>(r.code + r.option + (r.with_diseqc ? r.d1 + r.d2 : 0xFF));
        int last = 0;
        bool progressed = false;
        ASSERT_TRUE(waitFor([&] {
            last = agent.Query_Rf_Scan_Status(static_cast<unsigned char>(tag));
            if (last == 40) progressed = true;
            // Done only when the in-progress bit is clear and the result matches. Progress 40 is
            // recorded along the way.
            return agent.query_bits(NIM_SCAN_IN_PROGRESS) == 0 && last == static_cast<int8_t>(expected_result);
        }));
        EXPECT_TRUE(progressed);
        // Consecutive requests never reuse a tag, even when code and class repeat.
        EXPECT_NE(previous_tag, tag);
        previous_tag = tag;
    }
    agent.set_bits(0x80000000ul);
    EXPECT_EQ(0, waitChild(tuner));
}

TEST(InputBlock, ScanTagsAndStatusCodes) {
    BlockRoot root;
    shm_rf_input tuner(4, "DVB-S2", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    shm_base_rf_input agent(4, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, agent.link_to_shared_memory());
    unsigned char code, option;
    sat_input_diseqc_config_t d;

    // Class 15 and code 0 are refused with -5 and post nothing, so the tuner then finds no
    // request.
    EXPECT_EQ(-5, agent.Request_Scan(1, 15, 0, nullptr));
    EXPECT_EQ(-5, agent.Request_Scan(0, 1, 0, nullptr)) << "code 0 could never be taken";
    EXPECT_EQ(0, tuner.Check_for_scan_request(code, option, d));

    int tag = agent.Request_Scan(1, 14, 0, nullptr);
    // Class 14 with sequence 1 gives tag 0xE1.
    EXPECT_EQ(0xE1, tag);
    // The parameter word holds the tag in bits 8-15 and 0xFF in bits 16-23, the byte1 the tuner
    // reads when no DiSEqC was given.
    EXPECT_EQ(0x00FFE100u, agent.load_field<uint32_t>(L::Nim::SCAN_PARAMETERS));
    // The test expects 110 before the tuner takes the request, 1 after it takes it, and the
    // Scan_finished value afterwards. A tag that is not the current one answers -2.
    EXPECT_EQ(110, agent.Query_Rf_Scan_Status(static_cast<unsigned char>(tag)));
    EXPECT_EQ(-2, agent.Query_Rf_Scan_Status(0x12));
    EXPECT_EQ(tag, tuner.Check_for_scan_request(code, option, d));
    EXPECT_EQ(0xFF, d.byte1);
    EXPECT_EQ(0, d.byte2);
    EXPECT_EQ(1, agent.Query_Rf_Scan_Status(static_cast<unsigned char>(tag)));
    // Taking the request sets both 0x400 and 0x4.
    EXPECT_EQ(0x404ul, agent.query_bits(0x404));
    EXPECT_EQ(0, tuner.Check_for_scan_request(code, option, d)) << "taken once";
    tuner.Scan_finished(static_cast<unsigned char>(-3));
    // A negative result passed as unsigned char comes back as -3 through the signed status.
    EXPECT_EQ(-3, agent.Query_Rf_Scan_Status(static_cast<unsigned char>(tag)));

    // Sequence numbers advance by one and wrap; class 0 never yields tag 0.
    std::vector<int> class0;
    for (int i = 0; i < 17; ++i) {
        int t = agent.Request_Scan(1, 0, 0, nullptr);
        ASSERT_GT(t, 0) << i;
        class0.push_back(t);
        ASSERT_EQ(t, tuner.Check_for_scan_request(code, option, d));
        tuner.Scan_finished(0);
    }
    // The class-14 request used sequence 1, so class-0 tags continue at 2, reach 15 at index 13,
    // and wrap to 1 at index 14 instead of the 0 that would make tag 0.
    EXPECT_EQ(2, class0[0]);
    EXPECT_EQ(15, class0[13]);
    EXPECT_EQ(1, class0[14]);
    int t = agent.Request_Scan(1, 3, 0, nullptr);
    // The sequence is shared across classes: the class-3 tag takes the last class-0 sequence plus
    // one, masked to four bits.
    EXPECT_EQ(0x30 | ((class0.back() + 1) & 0xF), t);

    // A requester that dies between its swap and its parameters: the tuner
    // gives the request up after its half second instead of spinning forever
    // (bound loosely: a loaded machine stretches every wait).
    tuner.Check_for_scan_request(code, option, d);
    tuner.Scan_finished(0);
    uint32_t* request = agent.field<uint32_t>(L::Nim::SCAN_REQUEST);
    // Writes the raw request word with tag 0x2F in bits 8-15 and no parameters after it, using the
    // atomic builtin so the tuner sees exactly this word.
    __atomic_store_n(request, 1u | (0x2Fu << 8) | ('n' << 16), __ATOMIC_SEQ_CST);
    auto start = std::chrono::steady_clock::now();
    // The tuner returns 0 and abandons the request, after which the tag reports -1 and the
    // in-progress state no longer blocks new requests.
    EXPECT_EQ(0, tuner.Check_for_scan_request(code, option, d));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(-1, agent.Query_Rf_Scan_Status(0x2F));
    EXPECT_GT(agent.Request_Scan(1, 2, 0, nullptr), 0) << "a new request can be posted";
}

TEST(InputBlock, NimResetBetweenRequesterTunerAndRemultiplexer) {
    BlockRoot root;
    shm_rf_input tuner(5, "DVB-C", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    shm_rfin_remuxer remuxer(5, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, remuxer.link_to_shared_memory());

    // Rows give the full status word before and after the take. A plain reset sets 0x400 and
    // removes 0x18 and 0xC; a full restart sets 0xC00 and also flags full_restart.
    struct Row {
        const char* what;
        unsigned long before;
        bool full;                // Full_input_restart instead of Request_nim_reset
        int taken;
        unsigned long after_take; // status after Check_nim_reset
        uint8_t reconfigured, full_restart;
    } rows[] = {
        {"reset while locked", 0x1019, false, 1, 0x1401, 1, 0},
        {"reset while scanning", 0x0C, false, 1, 0x400, 1, 0},
        {"full restart", 0x19, true, 1, 0xC01, 1, 1},
    };
    for (const auto& r : rows) {
        // Starting each row from a cleared word keeps the rows independent.
        tuner.status_flags().clear_all();
        tuner.set_bits(r.before);
        // This snapshot consumes anything pending from earlier rows, so the one after the take
        // reports only this row's reset.
        remuxer.get_nim_status_snapshot();
        // The request comes from another process.
        ASSERT_EQ(0, inChild([&r] {
            if (r.full) {
                shm_rf_input view(5, "", 0);  // the tuner's own restart path
                if (view.link_to_shared_memory() != 0) return 1;
                view.Full_input_restart();
            } else {
                shm_rfin_slotstatus view(5, LINK_TIMEOUT_NONE);
                if (view.link_to_shared_memory() != 0) return 1;
                view.Request_nim_reset();
            }
            return 0;
        })) << r.what;
        // The reset is taken once; the second call returns 0.
        EXPECT_EQ(r.taken, tuner.Check_nim_reset()) << r.what;
        EXPECT_EQ(0, tuner.Check_nim_reset()) << r.what << ": taken once";
        EXPECT_EQ(r.after_take, tuner.query_bits(0xFFFFFFFFul)) << r.what;
        // The snapshot reports the reconfiguration and clears the 0xC00 bits. The following
        // snapshot reports nothing.
        nim_status_snapshot_t s = remuxer.get_nim_status_snapshot();
        EXPECT_EQ(r.reconfigured, s.reconfigured) << r.what;
        EXPECT_EQ(r.full_restart, s.full_restart) << r.what;
        EXPECT_EQ(0ul, tuner.query_bits(0xC00)) << r.what;
        nim_status_snapshot_t quiet = remuxer.get_nim_status_snapshot();
        EXPECT_EQ(0, quiet.reconfigured) << r.what;
    }
}

TEST(InputBlock, RemultiplexerSignalsAndIds) {
    BlockRoot root;
    shm_rf_input tuner(6, "DVB-S2", 0);
    ASSERT_EQ(0, tuner.link_to_shared_memory());
    shm_ipin_remuxer ip(17, "IPTV", 0);
    ASSERT_EQ(0, ip.link_to_shared_memory());
    shm_rfin_remuxer remuxer(6, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, remuxer.link_to_shared_memory());

    // IP inputs get logical ids 256 above their index (17 gives 273). The test expects -4 for RF
    // index 7, which has no block here.
    EXPECT_EQ(6, getRFInputLogicalID(6));
    EXPECT_EQ(273, getIPInputLogicalID(17));
    EXPECT_EQ(-4, getRFInputLogicalID(7));
    struct Index {
        unsigned id;
        int rf, ip;
    } ids[] = {{0, -1, -1}, {1, 1, -1}, {32, 32, -1}, {33, -1, -1}, {256, -1, -1}, {257, -1, 1}, {384, -1, 128},
               {385, -1, -1}};
    for (const auto& i : ids) {
        EXPECT_EQ(i.rf, getRFInputShmIndex(i.id)) << i.id;
        EXPECT_EQ(i.ip, getIPInputShmIndex(i.id)) << i.id;
    }

    remuxer.Set_tsid_onid(0x0404, 0x0001);
    remuxer.Set_ts_locked(true);
    tuner.Set_fe_locked(true);
    unsigned long mux = 0;
    EXPECT_FALSE(remuxer.Get_mux_ids(mux)) << "no PAT yet";
    remuxer.Signal_pat_received(5);
    EXPECT_TRUE(remuxer.Get_mux_ids(mux));
    // The mux word holds the onid in bits 16-31 and the tsid in bits 0-15: 0x0001 and 0x0404 give
    // 0x00010404.
    EXPECT_EQ(0x00010404ul, mux);
    // A PAT with 5 sets only 0x20 under mask 0x120; a PAT with 0 also sets 0x100.
    EXPECT_EQ(0x20ul, remuxer.query_bits(0x120));
    remuxer.Signal_pat_received(0);
    EXPECT_EQ(0x120ul, remuxer.query_bits(0x120));
    EXPECT_TRUE(remuxer.is_service_list_valid());
    remuxer.Signal_pat_timed_out();
    EXPECT_TRUE(remuxer.is_si_complete());
    remuxer.setPidPacketRate(8191, 77);
    remuxer.setPidPacketRate(8192, 88);
    EXPECT_EQ(77u, remuxer.load_field<uint32_t>(L::Nim::PID_RATES + 4 * 8191));
    // PID_RATES holds 8192 four-byte entries ending where TUNING_MUTEX starts, so pid 8191 is the
    // last entry inside the table.
    EXPECT_EQ(static_cast<std::size_t>(L::Nim::TUNING_MUTEX), L::Nim::PID_RATES + 4 * 8192);

    // The RF restart keeps the mode, front-end lock and reset bits; the IP
    // restart clears everything.
    tuner.set_bits(0x201);
    remuxer.signal_remuxer_restart();
    // Restarting from 0x201 leaves 0x209 and clears the PAT service count.
    EXPECT_EQ(0x209ul, remuxer.query_bits(0xFFFFFFFFul));
    EXPECT_EQ(0, remuxer.load_field<uint16_t>(L::Nim::PAT_SERVICES));
    ip.set_bits(0x3FFF);
    ip.signal_remuxer_restart();
    EXPECT_EQ(0ul, ip.query_bits(0xFFFFFFFFul));

    // The IP input configuration is synchronised at once.
    ip_input_config_t cfg{1, 9, 1, 0, 0xEF010101, 1234, {0, 0}};
    // Returns 1, clears cfg.updated, and leaves the configuration in sync without any take-over
    // step.
    EXPECT_EQ(1, ip.signal_ip_input_config(cfg));
    EXPECT_EQ(0, cfg.updated);
    shm_base_ip_input view(17, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, view.link_to_shared_memory());
    EXPECT_TRUE(view.Check_config_sync());
    ip_input_config_t seen{};
    EXPECT_EQ(0, view.Query_Current_Config(&seen, sizeof seen));
    EXPECT_EQ(1234, seen.destination_port);

    // Statistics clearing keeps the words the status tool's view must keep.
    shm_rfin_slotstatus rfView(6, LINK_TIMEOUT_NONE);
    shm_ipin_slotstatus ipView(17, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, rfView.link_to_shared_memory());
    ASSERT_EQ(0, ipView.link_to_shared_memory());
    // Every statistics word from TS_BITRATE to DEMUX_OVERFLOWS is set to 5 so that clearing shows
    // which words survive.
    for (std::size_t off = L::Nim::TS_BITRATE; off <= L::Nim::DEMUX_OVERFLOWS; off += 4) {
        rfView.store_field<uint32_t>(off, 5);
        ipView.store_field<uint32_t>(off, 5);
    }
    rfView.ClearPacketStats();
    ipView.ClearPacketStats();
    struct Kept {
        std::size_t offset;
        uint32_t rf, ip;
    } kept[] = {{L::Nim::TS_BITRATE, 5, 5},  {L::Nim::SI_BITRATE, 5, 5},     {L::Nim::PACKETS, 0, 0},
                {L::Nim::SECTIONS_CRC, 0, 0}, {L::Nim::UDP_TAGGED, 5, 0},   {L::Nim::UDP_DROPPED, 5, 0},
                {L::Nim::SYNC_LOST, 0, 0},   {L::Nim::DEMUX_OVERFLOWS, 0, 5}};
    // RF clearing keeps both bitrates and the two UDP counters. IP clearing keeps both bitrates
    // and DEMUX_OVERFLOWS. PACKETS, SECTIONS_CRC and SYNC_LOST are zeroed for both.
    for (const auto& k : kept) {
        EXPECT_EQ(k.rf, rfView.load_field<uint32_t>(k.offset)) << k.offset;
        EXPECT_EQ(k.ip, ipView.load_field<uint32_t>(k.offset)) << k.offset;
    }

    Sitask sitask(17, INPUT_IP);
    EXPECT_EQ(9224, sitask.sitaskControlServer::thriftPort);
    EXPECT_EQ(-1, sitask.udpPort);
    EXPECT_EQ(1256, sitask.udpMuxedPort);
    EXPECT_EQ(9274, sitask.remuxerInputClient::thriftPort);
    Sitask rfTask(3, INPUT_RF);
    EXPECT_EQ(9202, rfTask.sitaskControlServer::thriftPort);
    EXPECT_EQ(1250, rfTask.udpPort);
    EXPECT_EQ(9252, rfTask.remuxerInputClient::thriftPort);
    // No remultiplexer-input port (9280 belongs to the remultiplexer itself): the task's view exists without one.
    EXPECT_EQ(remuxerInputClient::NO_REMUXER_INPUT_PORT, Sitask(23, INPUT_IP).remuxerInputClient::thriftPort);
    // RF index 9 is refused with std::out_of_range when the Sitask is constructed.
    EXPECT_THROW(Sitask(9, INPUT_RF), std::out_of_range);
    ASSERT_EQ(0, sitask.link_to_shared_memory());
    EXPECT_EQ("ipin", sitask.alarmTag);
    EXPECT_EQ("IPTV", sitask.type_name());
    sitask.set_bits(NIM_TIME_AVAILABLE);
    // The Sitask for IP index 17 links to the same block as `ip`, so a bit it sets is visible
    // there.
    EXPECT_EQ(NIM_TIME_AVAILABLE, ip.query_bits(NIM_TIME_AVAILABLE));
    // Alarm bit 70 lands in word 2 as 0x40 (70 = 2 × 32 + 6), and the IP view sees it. Bit 96 is
    // refused.
    EXPECT_TRUE(sitask.setAlarmBit(70));
    EXPECT_FALSE(sitask.setAlarmBit(96));
    EXPECT_EQ(0x40u, view.activeAlarms[2]);
}

TEST(CamBlock, CamInformationAndStatistics) {
    BlockRoot root;
    shm_cam_remuxer remuxer(1, 1024);
    ASSERT_EQ(0, remuxer.link_to_shared_memory());
    shm_cam_slotstatus view(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, view.link_to_shared_memory());
    EXPECT_EQ(1024u, view.chain_id());

    CamInfo info;
    std::memset(&info, 0xAB, sizeof info);
    // Before any CAM information is set the call returns 0 and leaves the buffer as it was, and
    // the info word reads CAM_STATUS_NOT_AVAILABLE.
    EXPECT_EQ(0, view.Get_cam_info(&info));
    EXPECT_EQ(0xABu, info.maxStreams & 0xFF) << "buffer untouched";
    EXPECT_EQ(CAM_STATUS_NOT_AVAILABLE, view.load_field<uint32_t>(L::Cam::CAMINFO));

    CamInfo cam{};
    cam.status = 3;
    std::strcpy(cam.manufacturer, "Maker");
    std::strcpy(cam.model, "Model X");
    cam.maxServices = 8;
    // The first set returns 1 and bumps the version to 1. Repeating identical info returns 0
    // without a new version.
    EXPECT_EQ(1, remuxer.Set_cam_info(&cam));
    EXPECT_EQ(0, remuxer.Set_cam_info(&cam));
    EXPECT_EQ(1, view.load_field<uint8_t>(L::Cam::CAMINFO_VERSION));
    EXPECT_EQ(0, inChild([] {
        shm_cam_slotstatus other(1, LINK_TIMEOUT_NONE);
        CamInfo got{};
        // Distinct return codes separate a failed link or read (1) from wrong content (2) in the
        // other process.
        if (other.link_to_shared_memory() != 0 || other.Get_cam_info(&got) != 1) return 1;
        return (got.status == 3 && std::string(got.model) == "Model X" && got.maxServices == 8) ? 0 : 2;
    }));

    // Fills the statistics words with 5, skipping offsets 24 and 28 and the PIDS_SEEN to
    // PATTERNS_USED range, so clearing shows which words survive.
    for (std::size_t off = L::Cam::SERVICES; off <= L::Cam::SECONDS + 12; off += 4)
        if (off != 24 && off != 28 && (off < L::Cam::PIDS_SEEN || off > L::Cam::PATTERNS_USED))
            view.store_field<uint32_t>(off, 5);
    view.ClearPacketStats();
    // After clearing, the two bitrates and the last SECONDS word keep 5, while SYNC_LOST and
    // CAM_READY_TIMEOUTS are zeroed.
    EXPECT_EQ(5u, view.load_field<uint32_t>(L::Cam::TS_BITRATE));
    EXPECT_EQ(5u, view.load_field<uint32_t>(L::Cam::CAM_BITRATE));
    EXPECT_EQ(5u, view.load_field<uint32_t>(L::Cam::SECONDS + 12));
    EXPECT_EQ(0u, view.load_field<uint32_t>(L::Cam::SYNC_LOST));
    EXPECT_EQ(0u, view.load_field<uint32_t>(L::Cam::CAM_READY_TIMEOUTS));

    shm_fta_remuxer fta(1, 7);
    ASSERT_EQ(0, fta.link_to_shared_memory());
    shm_fta_slotstatus ftaView(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, ftaView.link_to_shared_memory());
    EXPECT_EQ(7u, ftaView.chain_id());
    fta.store_field<uint32_t>(L::Fta::TS_BITRATE, 9);
    fta.store_field<uint32_t>(L::Fta::DEMUX_OVERFLOWS, 9);
    // The FTA clearing keeps TS_BITRATE and zeroes DEMUX_OVERFLOWS.
    ftaView.ClearPacketStats();
    EXPECT_EQ(9u, ftaView.load_field<uint32_t>(L::Fta::TS_BITRATE));
    EXPECT_EQ(0u, ftaView.load_field<uint32_t>(L::Fta::DEMUX_OVERFLOWS));
}

TEST(ModuleBlock, ConfigurationPackingAndLinkCounter) {
    allowed_config_t c =
        shm_module_dbmanager::Set_module_config(1, 2, 3, 4, 5, 6, 7, 8, 9, RFEMIT_QAM, true, false, true);
    // The first twelve bytes follow the arguments in order, with RFEMIT_QAM as 1 and the flags
    // true, false, true as 1, 0, 1. The test expects 1 in the thirteenth byte.
    const uint8_t expected[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0, 1, 1};
    EXPECT_EQ(0, std::memcmp(expected, &c, sizeof expected));

    BlockRoot root;
    Dbmanager dbm(c);
    EXPECT_EQ(9280, dbm.remuxerControlPort());
    EXPECT_EQ(9281, dbm.remuxerNotifyPort());
    ASSERT_EQ(0, dbm.link_to_shared_memory());
    shm_module_remuxer remuxer(LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, remuxer.link_to_shared_memory());
    link_speed_t speed = 0;
    EXPECT_FALSE(remuxer.detectRj45LinkStatusChange(speed));
    EXPECT_FALSE(dbm.Set_rj45LinkStatus(0)) << "same speed";
    // Counter all ones in bits 16-31, 0x33 in bits 8-15, speed 2 in bits 0-7. A change to 5 wraps
    // the counter to 0, keeps 0x33 and gives 0x00003305.
    dbm.store_field<uint32_t>(L::Module::RJ45_LINK, 0xFFFF0000u | 0x3300u | 2u);
    EXPECT_TRUE(dbm.Set_rj45LinkStatus(5));
    EXPECT_EQ(0x00003305u, dbm.load_field<uint32_t>(L::Module::RJ45_LINK)) << "counter wraps, bits 8-15 kept";
    // Down and up again between two polls still reads as one change.
    EXPECT_TRUE(dbm.Set_rj45LinkStatus(1));
    EXPECT_TRUE(dbm.Set_rj45LinkStatus(5));
    // Two changes before one poll still report a single change, with the latest speed of 5. A
    // second poll reports nothing.
    EXPECT_TRUE(remuxer.detectRj45LinkStatusChange(speed));
    EXPECT_EQ(5, speed);
    EXPECT_FALSE(remuxer.detectRj45LinkStatusChange(speed));
}

TEST(OutputBlock, ConfigurationReachesTheModulatorInAnotherProcess) {
    BlockRoot root;
    shm_rfemit_remuxer remuxer(1, 1);
    ASSERT_EQ(0, remuxer.link_to_shared_memory());
    remuxer.Set_tsid_onid(3, 0x22D4);
    // The onid goes into bits 16-31 and the tsid into bits 0-15.
    EXPECT_EQ(0x22D40003u, remuxer.load_field<uint32_t>(L::Output::TSID_ONID));

    shm_rf_output_config_t cfg{};
    cfg.in_use = 1;
    cfg.frequency = 474000;
    cfg.symbol_rate = 6900;
    ASSERT_EQ(1, remuxer.Set_configuration(remuxer.config_slot1(), &cfg, sizeof cfg, false));
    // Returns -1 until a modulator has taken a configuration.
    EXPECT_EQ(-1, remuxer.Query_Current_Config(&cfg, sizeof cfg));
    EXPECT_EQ(0, inChild([] {
        shm_rf_modulator mod(1, LINK_TIMEOUT_NONE);
        if (mod.link_to_shared_memory() != 0) return 1;
        shm_rf_output_config_t mine{};
        // Return codes 1-4 tell the parent which step failed in the child: link, first take,
        // content, or a repeated take.
        if (mod.Check_for_New_Config(&mine) != 1) return 2;
        if (mine.frequency != 474000 || mine.symbol_rate != 6900) return 3;
        if (mod.Check_for_New_Config(&mine) != 0) return 4;
        return 0;
    }));
    EXPECT_TRUE(remuxer.Check_config_sync());
    EXPECT_EQ(1, remuxer.load_field<uint8_t>(L::Output::SLOT_IN_FORCE));

    shm_rf_modulator mod(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, mod.link_to_shared_memory());
    shm_rf_output_config_t mine = cfg;
    shm_rf_output_config_t q{};
    // A republication of the record the modulator has costs nothing.
    shm_rf_output_config_t other = cfg;
    other.frequency = 1;
    remuxer.Set_configuration(remuxer.config_slot1(), &other, sizeof other, false);
    remuxer.Set_configuration(remuxer.config_slot1(), &cfg, sizeof cfg, false);
    // Frequency 1 then the original are published before the modulator looks. The final record
    // equals the one it holds, so it gets 0 and the slot in force stays 1.
    EXPECT_EQ(0, mod.Check_for_New_Config(&mine));
    EXPECT_TRUE(remuxer.Check_config_sync());
    EXPECT_EQ(1, remuxer.Query_Current_Config(&q, sizeof q));
    // The same record in slot 2: the slot in force changes.
    remuxer.Set_configuration(remuxer.config_slot2(), &cfg, sizeof cfg, false);
    // The same record in slot 2 still counts as new because the slot in force changes from 1 to 2.
    EXPECT_EQ(1, mod.Check_for_New_Config(&mine));
    EXPECT_EQ(2, remuxer.Query_Current_Config(&q, sizeof q));
    EXPECT_EQ(2, remuxer.load_field<uint8_t>(L::Output::SLOT_IN_FORCE));
    // Neither slot in use.
    shm_rf_output_config_t empty{};
    remuxer.Set_configuration(remuxer.config_slot2(), &empty, sizeof empty, false);
    remuxer.Set_configuration(remuxer.config_slot1(), &empty, sizeof empty, false);
    // Emptying both slots hands over an unused record once. The query then reports slot 0.
    EXPECT_EQ(1, mod.Check_for_New_Config(&mine));
    EXPECT_EQ(0, mod.Check_for_New_Config(&mine));
    EXPECT_EQ(0, remuxer.Query_Current_Config(&q, sizeof q));
    EXPECT_EQ(0, mine.in_use);

    remuxer.store_field<uint8_t>(L::Output::MODULATOR_RESET, 2);
    // The reset value is returned once and then reads 0.
    EXPECT_EQ(2, mod.Check_modulator_reset());
    EXPECT_EQ(0, mod.Check_modulator_reset());

    shm_mpts_output_remuxer mpts(1, 257);
    ASSERT_EQ(0, mpts.link_to_shared_memory());
    shm_mpts_output_slotstatus mptsView(1, LINK_TIMEOUT_NONE);
    ASSERT_EQ(0, mptsView.link_to_shared_memory());
    // Every word from MUX_IN_OVERFLOWS up to PAYLOAD is set to 4. Clearing zeroes the further
    // counters and keeps SECONDS.
    for (std::size_t off = L::Output::MUX_IN_OVERFLOWS; off < L::Output::PAYLOAD; off += 4)
        mpts.store_field<uint32_t>(off, 4);
    mptsView.ClearPacketStats();
    EXPECT_EQ(0u, mptsView.load_field<uint32_t>(L::Output::FURTHER_COUNTERS + 4));
    EXPECT_EQ(4u, mptsView.load_field<uint32_t>(L::Output::SECONDS));
    shm_output_config_t ip{};
    ip.in_use = 1;
    ip.destination_port = 5000;
    // With its final argument true, the view reports slot 1 at once without any reader taking the
    // record, unlike the RF output earlier in this test.
    ASSERT_EQ(1, mpts.Set_configuration(mpts.config_slot1(), &ip, sizeof ip, true));
    shm_output_config_t got{};
    EXPECT_EQ(1, mptsView.Query_Current_Config(&got, sizeof got));
    EXPECT_EQ(5000, got.destination_port);
}
