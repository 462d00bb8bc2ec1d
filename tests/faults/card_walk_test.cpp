// Fault walks of the operations that reach the card register by register:
// digital I/O and the counter engine. None of them reports a failed request:
// a failed write is dropped and a failed read yields 0. So each request is
// failed once, and the same run is repeated with that request swallowed -
// not delivered, but reported as done, a read answering 0. The two runs must
// end alike: the same result and outputs, the same record (shadows, counting
// state, generator mask, modes), the same card and the same later requests.
// The result must also be the one of the run without faults, except where
// it depends on what was read (frequency measurement).
#include <gtest/gtest.h>

#include <sstream>

#include "counter/counter.h"
#include "dio/dio.h"
#include "tests/faults/walk.h"

namespace qmr_evidence {
namespace {

// The outputs are kept as text, so that operations with different output parameters are compared
// in the same way. An operation without outputs leaves the string empty.
struct Outcome {
  uint32_t result;
  std::string outputs;
};

struct CardOp {
  const char* name;
  // Before the device is opened (registry changes).
  std::function<void(System&)> configure;
  // After the open, without faults.
  std::function<void(System&, uint32_t h)> setup;
  std::function<Outcome(System&, uint32_t h)> op;
  // Lifts only the comparison with the run without faults. The failed and the swallowed run must
  // still agree in result, outputs, record, card and calls.
  bool resultDependsOnReadings = false;
};

// Writes the state of the card as text, so that a mismatch shows both states in the test output.
// The casts to int matter for the byte fields, which a stream would otherwise write as characters.
std::string CardDump(CardDevice& card) {
  const cardsim_state st = CardState(card);
  std::ostringstream s;
  for (int chip = 0; chip < 4; ++chip) {
    for (int c = 0; c < 3; ++c) {
      const cardsim_counter_state& k = st.counters[chip][c];
      s << "chip " << chip << " counter " << c << ": mode " << int(k.mode) << " bcd " << int(k.bcd)
        << " rw " << int(k.rw) << " phase " << int(k.phase) << " out " << int(k.out) << " latched "
        << int(k.latched) << " null " << int(k.null_count) << " register " << k.count_register
        << " count " << k.count << "\n";
    }
  }
  s << "modes:";
  for (uint8_t m : st.channel_mode) s << " " << int(m);
  s << "\ngen_enable " << int(st.gen_enable) << " dio_out " << int(st.dio_out[0]) << " "
    << int(st.dio_out[1]) << "\n";
  return s.str();
}

struct Run {
  Outcome outcome;
  std::string record;
  std::string card;
  std::vector<std::string> calls;
};

// Each run builds its own System and repeats configure, open and setup. The calls before the fault
// are thus the same in each run, and an index taken from the clean run names the same request
// here.
Run RunOnce(const CardOp& op, std::optional<std::pair<uint64_t, Fault>> fault,
            std::vector<Call>* callsOut = nullptr) {
  Run run;
  System s;
  if (op.configure) op.configure(s);
  const uint32_t h = s.Open(0);
  if (op.setup) op.setup(s, h);
  // Calls are recorded and counted from this point, so the requests of the open and of setup are
  // neither failed nor compared.
  s.os.Mark();
  if (fault) s.os.Inject(Category::Kernel, fault->first, 1117, fault->second);
  run.outcome = op.op(s, h);
  // Taken before the record and the card are looked at and before CloseAll, whose own requests
  // must not enter the comparison.
  const std::vector<Call> calls = s.os.Calls();
  for (const Call& c : calls) run.calls.push_back(c.Describe());
  if (callsOut != nullptr) *callsOut = calls;
  auto* rec = s.Record(h);
  run.record = rec != nullptr ? RecordState(*rec) : "released";
  run.card = CardDump(*s.card0);
  s.CloseAll();
  ExpectNothingLive(s.sim);
  return run;
}

// The clean run supplies the list of requests, and each of them then costs two more runs. An
// operation with three requests therefore takes 1 + 2 * 3 = 7 runs.
void Walk(const CardOp& op) {
  SCOPED_TRACE(op.name);
  std::vector<Call> calls;
  const Run clean = RunOnce(op, std::nullopt, &calls);
  size_t requests = 0;
  for (const Call& c : calls) {
    if (c.api != Api::DeviceIoControl) continue;
    ++requests;
    SCOPED_TRACE("request " + std::to_string(c.index) + " " + c.Describe());
    const Run failed = RunOnce(op, std::make_pair(c.index, Fault::Fail));
    const Run swallowed = RunOnce(op, std::make_pair(c.index, Fault::Swallow));
    EXPECT_EQ(failed.outcome.result, swallowed.outcome.result);
    EXPECT_EQ(failed.outcome.outputs, swallowed.outcome.outputs);
    EXPECT_EQ(failed.record, swallowed.record);
    EXPECT_EQ(failed.card, swallowed.card);
    // Equal call lists show that the operation neither retries nor stops early when a request
    // fails, since either would change what is sent afterwards.
    EXPECT_EQ(failed.calls, swallowed.calls);
    // Only the result is held against the clean run. Outputs may differ from it, because a failed
    // read delivers 0 in place of the real input.
    if (!op.resultDependsOnReadings) {
      EXPECT_EQ(failed.outcome.result, clean.outcome.result);
    }
  }
  // Without this check an operation that sends nothing would pass, as the loop above would have
  // compared nothing.
  EXPECT_GT(requests, 0u) << "the operation sent no request";
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

void SquareInput(System& s, uint32_t channel, uint32_t hz) {
  s.card0->WithCard(
      [&](cardsim_card* c, uint64_t now) { cardsim_source_square(c, channel, hz, 500000, now); });
}

// The value is the enable bit 0x100000 plus the frequency in the low 20 bits, here 1000, for
// channel 1. It has to be in the registry before the open, because DeviceOpen reads the settings.
void FilterOn(System& s) {
  s.sim.SetDword(SettingsKey(0), "Filter1", 0x100000 + 1000);
}

const CardOp kOps[] = {
    {"DioReadPortByte", nullptr,
     [](System& s, uint32_t) {
       s.card0->WithCard(
           [](cardsim_card* c, uint64_t now) { cardsim_set_inputs(c, 1, 0xA5, now); });
     },
     [](System& s, uint32_t h) {
       // If a failed request left the output unwritten, this value would survive and differ from
       // the 0 of the swallowed run.
       uint16_t v = 0xBEEF;
       const uint32_t r = qmr::DioReadPortByte(s.lib, h, 1, &v);
       return Outcome{r, Hex(v)};
     }},
    {"DioReadBit", nullptr,
     [](System& s, uint32_t) {
       s.card0->WithCard(
           [](cardsim_card* c, uint64_t now) { cardsim_set_inputs(c, 0, 0x80, now); });
     },
     [](System& s, uint32_t h) {
       uint16_t v = 0xBEEF;
       const uint32_t r = qmr::DioReadBit(s.lib, h, 0, 7, &v);
       return Outcome{r, Hex(v)};
     }},
    {"DioWritePortByte", nullptr,
     [](System& s, uint32_t h) { qmr::DioWritePortByte(s.lib, h, 0, 0xFF, 0xF0); },
     [](System& s, uint32_t h) {
       // The shadow is read back within the operation, so that it is compared as an output as
       // well. That read makes no system call and adds no request to the walk.
       const uint32_t r = qmr::DioWritePortByte(s.lib, h, 0, 0x0F, 0xAB);
       uint16_t shadow = 0;
       qmr::DioGetCurrentDOByte(s.lib, h, 0, &shadow);
       return Outcome{r, Hex(shadow)};
     }},
    {"DioWriteBit", nullptr, nullptr,
     [](System& s, uint32_t h) {
       const uint32_t r = qmr::DioWriteBit(s.lib, h, 1, 3, 1);
       uint16_t bit = 0;
       qmr::DioGetCurrentDOBit(s.lib, h, 1, 3, &bit);
       return Outcome{r, Hex(bit)};
     }},
    {"FreqOutStart", nullptr, nullptr,
     [](System& s, uint32_t h) {
       return Outcome{qmr::FreqOutStart(s.lib, h, 4, 1000.0f, 3), ""};
     }},
    {"FreqOutReset", nullptr,
     [](System& s, uint32_t h) {
       // Two channels are running when one is reset, so the comparison of record and card also
       // covers the state of the channel that stays on.
       qmr::FreqOutStart(s.lib, h, 0, 1000.0f, 3);
       qmr::FreqOutStart(s.lib, h, 2, 2000.0f, 2);
     },
     [](System& s, uint32_t h) {
       return Outcome{qmr::FreqOutReset(s.lib, h, 2), ""};
     }},
    {"CounterConfig", nullptr, nullptr,
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterConfig(s.lib, h, 1, 0, 1, 1000), ""};
     }},
    {"CounterEventStart with a noise filter", FilterOn,
     [](System& s, uint32_t) { SquareInput(s, 1, 10000); },
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterEventStart(s.lib, h, 1, 0), ""};
     }},
    {"CounterEventRead", nullptr,
     [](System& s, uint32_t h) {
       SquareInput(s, 1, 10000);
       qmr::CounterEventStart(s.lib, h, 1, 0);
       // At 10000 Hz, 5 ms of simulated time is about 50 periods, so there is something to count
       // before the walked read.
       s.sim.AdvanceMs(5);
     },
     [](System& s, uint32_t h) {
       uint16_t overflow = 0xBEEF;
       uint32_t count = 0xDEADBEEF;
       const uint32_t r = qmr::CounterEventRead(s.lib, h, 1, &overflow, &count);
       return Outcome{r, Hex(overflow) + " " + std::to_string(count)};
     }},
    {"CounterReset", nullptr, [](System& s, uint32_t h) { qmr::CounterEventStart(s.lib, h, 1, 0); },
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterReset(s.lib, h, 1), ""};
     }},
    {"CounterFreqStart with a noise filter", FilterOn,
     [](System& s, uint32_t) { SquareInput(s, 1, 10000); },
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterFreqStart(s.lib, h, 1, 0, 0), ""};
     }},
    {"CounterFreqRead", nullptr,
     [](System& s, uint32_t h) {
       SquareInput(s, 1, 10000);
       qmr::CounterFreqStart(s.lib, h, 1, 0, 0);
       // The walked read is the second one: a first read after 3 ms has already left its state in
       // the record, and about 40 more periods pass before the next. A reading of 0 changes the
       // result, hence the true at the end of this entry.
       s.sim.AdvanceMs(3);
       float f = 0;
       qmr::CounterFreqRead(s.lib, h, 1, &f);
       s.sim.AdvanceMs(4);
     },
     [](System& s, uint32_t h) {
       float f = -1.0f;
       const uint32_t r = qmr::CounterFreqRead(s.lib, h, 1, &f);
       return Outcome{r, std::to_string(f)};
     },
     true},
    {"CounterPulseStart", nullptr, nullptr,
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterPulseStart(s.lib, h, 0, 0.001f, 0.0005f, 0), ""};
     }},
    {"CounterPWMSetting", nullptr, nullptr,
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterPWMSetting(s.lib, h, 0, 1.0f, 0.25f, 0, 0), ""};
     }},
    {"CounterPWMEnable", nullptr,
     [](System& s, uint32_t h) { qmr::CounterPWMSetting(s.lib, h, 1, 100.0f, 50.0f, 0, 0); },
     [](System& s, uint32_t h) {
       return Outcome{qmr::CounterPWMEnable(s.lib, h, 1), ""};
     }},
};

class CardFaults : public ::testing::TestWithParam<CardOp> {};

TEST_P(CardFaults, AFailedRequestIsALostWriteOrAZeroRead) {
  Walk(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Operations, CardFaults, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<CardOp>& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so the name
                           // is cut at the first blank: "CounterFreqStart with a noise filter"
                           // becomes CounterFreqStart. The first words in kOps must therefore
                           // differ from one another.
                           for (const char* p = info.param.name; *p != 0 && *p != ' '; ++p) {
                             n.push_back(*p);
                           }
                           return n;
                         });

}  // namespace
}  // namespace qmr_evidence
