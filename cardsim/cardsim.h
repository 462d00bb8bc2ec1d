/* The TRX-517 in software: a simulated card for hosts (the sim backend, the
 * kernel driver qmrio.sys, the test panel, the tests).
 *
 * The card is driven by byte reads and writes at an offset 0..31 and by the
 * time its host passes with every call, in nanoseconds since the card was
 * created. Time never runs backwards: a call with an earlier time than the
 * last one is taken at the last time. Between two calls the card advances in
 * closed form, so a call costs the same after a microsecond as after hours.
 *
 * The card lives in memory its host provides (cardsim_size() bytes, aligned
 * to 8); it allocates nothing, calls no OS service and keeps no global state,
 * so several cards can live side by side. A card is not thread-safe: its host
 * serialises the calls on one card.
 *
 * Register map (offsets from the card's base address):
 *   0-2   generator counters of channels 0-2 (first generator chip), 3 its control
 *   4-6   generator counters of channels 3-5 (second generator chip), 7 its control
 *   8-10  input counters of channels 0-2 (first counter chip), 11 its control
 *   12-14 input counters of channels 3-5 (second counter chip), 15 its control
 *   16,17 digital port 0, 1: read = input lines, write = output latch
 *   18-23 channel mode register of channel 0-5 (write only)
 *   24    generator enable mask, bit n gates channel n's generator (write only)
 *   25-31 decoded but empty
 * Reads of a write-only location (the chips' control registers, the mode
 * registers, the enable mask, 25-31) and of offsets 32 and above return 0xFF,
 * the idle level of the bus; writes to 25-31 and above are ignored.
 */
#ifndef CARDSIM_CARDSIM_H
#define CARDSIM_CARDSIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CARDSIM_PORTS = 32,
  CARDSIM_CHANNELS = 6,
  /* Bytes of a card without its trace; cardsim_size() adds 16 per trace entry. */
  CARDSIM_CORE_BYTES = 16384,
  CARDSIM_TRACE_ENTRY_BYTES = 16
};

/* Bytes needed for a card whose trace holds trace_capacity accesses, usable
 * at compile time. */
#define CARDSIM_MEMORY_SIZE(trace_capacity) \
  ((size_t)CARDSIM_CORE_BYTES + (size_t)(trace_capacity) * (size_t)CARDSIM_TRACE_ENTRY_BYTES)

typedef struct cardsim_card cardsim_card;

/* Results of the calls that can refuse their arguments. */
enum { CARDSIM_OK = 0, CARDSIM_EINVAL = -1 };

/* --- Life cycle ------------------------------------------------------------ */

/* Bytes needed for a card with the given trace capacity (0: no trace). */
size_t cardsim_size(uint32_t trace_capacity);
/* Builds a card in power-on state in memory (at least cardsim_size() bytes,
 * 8-byte aligned) at time 0. Returns the card, or NULL when the memory is
 * null, misaligned or too small. */
cardsim_card* cardsim_create(void* memory, size_t size, uint32_t trace_capacity);
/* Ends the card's use; the memory may then be released by its host. */
void cardsim_destroy(cardsim_card* card);

/* --- Bus access -------------------------------------------------------------- */

/* Reads the byte at offset (0..31) at time now_ns, as the CPU's IN would. */
uint8_t cardsim_read(cardsim_card* card, uint32_t offset, uint64_t now_ns);
/* Writes the byte at offset at time now_ns, as the CPU's OUT would. */
void cardsim_write(cardsim_card* card, uint32_t offset, uint8_t value, uint64_t now_ns);
/* Moves the card's time forward to now_ns without an access. */
void cardsim_advance(cardsim_card* card, uint64_t now_ns);
/* The card's time: the latest time any call passed. */
uint64_t cardsim_now(const cardsim_card* card);

/* --- Signal sources for the channels' inputs ------------------------------------
 * Each source starts at now_ns. A level change at that instant (from the
 * previous source's level) is an edge like any other. All calls return
 * CARDSIM_OK or CARDSIM_EINVAL (bad channel or values; nothing changes). */

/* A constant level (0 or 1). Power-on: every input is a constant 0. */
int cardsim_source_constant(cardsim_card* card, uint32_t channel, uint32_t level, uint64_t now_ns);
/* A square wave of freq_hz (1..4,000,000,000) that is high for duty_ppm
 * millionths of each period (1..999,999); it rises at now_ns. */
int cardsim_source_square(cardsim_card* card, uint32_t channel, uint32_t freq_hz, uint32_t duty_ppm,
                          uint64_t now_ns);
/* A burst of `pulses` pulses at freq_hz with 50 % duty, the first rising at
 * now_ns; the input then stays low. */
int cardsim_source_burst(cardsim_card* card, uint32_t channel, uint32_t freq_hz, uint64_t pulses,
                         uint64_t now_ns);
/* The output of another channel (see cardsim_get_output), wired to this input. */
int cardsim_source_loopback(cardsim_card* card, uint32_t channel, uint32_t from_channel,
                            uint64_t now_ns);

/* --- Digital ports ------------------------------------------------------------- */

/* Sets the 8 input lines of port 0 or 1 at now_ns. */
int cardsim_set_inputs(cardsim_card* card, uint32_t port, uint8_t value, uint64_t now_ns);
/* The output latch of port 0 or 1 (0 for any other port). */
uint8_t cardsim_get_outputs(const cardsim_card* card, uint32_t port);

/* --- Interrupt line ---------------------------------------------------------------
 * The line is latched when raised and stays latched until acknowledged. */

void cardsim_irq_raise(cardsim_card* card, uint64_t now_ns);
/* 1 while the line is latched (after advancing to now_ns), else 0. */
int cardsim_irq_pending(cardsim_card* card, uint64_t now_ns);
/* Clears the latch. */
void cardsim_irq_ack(cardsim_card* card);
/* Number of times the line was raised (host or source) since creation. */
uint32_t cardsim_irq_raised_count(const cardsim_card* card);

enum {
  CARDSIM_IRQ_NONE = 0,
  CARDSIM_IRQ_DIO = 1,    /* a digital input line: a = port, b = bit, edge = CARDSIM_EDGE_* */
  CARDSIM_IRQ_COUNTER = 2 /* a counter's OUT rising: a = chip 0..3 (0,1 generators,
                             2,3 input counters), b = counter 0..2 */
};
enum { CARDSIM_EDGE_RISING = 0, CARDSIM_EDGE_FALLING = 1, CARDSIM_EDGE_BOTH = 2 };
/* Selects what raises the line besides the host (one source at a time;
 * CARDSIM_IRQ_NONE switches the source off). */
int cardsim_irq_source(cardsim_card* card, uint32_t kind, uint32_t a, uint32_t b, uint32_t edge,
                       uint64_t now_ns);

/* --- Access trace -------------------------------------------------------------
 * The most recent accesses, oldest first; older ones are dropped when the
 * trace is full. */

typedef struct cardsim_access {
  uint64_t time_ns;
  uint8_t offset; /* low 8 bits of the offset */
  uint8_t value;  /* byte written, or byte the read returned */
  uint8_t write;  /* 1 write, 0 read */
  uint8_t reserved;
  uint32_t reserved2;
} cardsim_access;

/* Entries held now. */
uint32_t cardsim_trace_count(const cardsim_card* card);
/* Accesses since creation or the last clear (held plus dropped). */
uint64_t cardsim_trace_total(const cardsim_card* card);
/* Entry index (0 = oldest held). CARDSIM_EINVAL past the end. */
int cardsim_trace_get(const cardsim_card* card, uint32_t index, cardsim_access* entry);
void cardsim_trace_clear(cardsim_card* card);

/* --- Channel outputs ----------------------------------------------------------
 * A channel's output is its generator's OUT, except in pulse-width operation
 * (mode registers of channels c and c + 3 both 3, c = 0..2), where channel
 * c's output is the pulse-width flip-flop. */

typedef struct cardsim_output {
  uint8_t level;    /* level at the time asked */
  uint8_t periodic; /* 1 when the output repeats with the period below */
  uint8_t reserved[6];
  uint64_t period_ns; /* period, 0 when not periodic */
  uint64_t high_ns;   /* time high within each period */
} cardsim_output;

int cardsim_get_output(cardsim_card* card, uint32_t channel, uint64_t now_ns, cardsim_output* out);

/* --- State, for display ------------------------------------------------------- */

typedef struct cardsim_counter_state {
  uint8_t mode;            /* counting mode 0-5 */
  uint8_t bcd;             /* 1 for BCD counting */
  uint8_t rw;              /* 1 LSB, 2 MSB, 3 LSB then MSB, 0 never programmed */
  uint8_t phase;           /* CARDSIM_PHASE_* */
  uint8_t out;             /* OUT level */
  uint8_t gate;            /* GATE level */
  uint8_t latched;         /* 1 while a latched count waits to be read */
  uint8_t null_count;      /* 1 while a written count is not yet in the counting element */
  uint16_t count_register; /* last complete count written */
  uint16_t count;          /* counting element as a read would show it now */
  uint32_t reserved;
} cardsim_counter_state;

enum {
  CARDSIM_PHASE_IDLE = 0,     /* waiting for a count after a control word */
  CARDSIM_PHASE_LOAD = 1,     /* count complete, loads on the next CLK pulse */
  CARDSIM_PHASE_COUNTING = 2, /* counting */
  CARDSIM_PHASE_TRIGGER = 3,  /* modes 1 and 5: waiting for a GATE rising edge */
  CARDSIM_PHASE_GATED = 4     /* modes 2 and 3: held by GATE low */
};

enum {
  CARDSIM_SOURCE_CONSTANT = 0,
  CARDSIM_SOURCE_SQUARE = 1,
  CARDSIM_SOURCE_BURST = 2,
  CARDSIM_SOURCE_LOOPBACK = 3
};

typedef struct cardsim_state {
  uint64_t now_ns;
  cardsim_counter_state counters[4][3]; /* chip 0, 1: generators; 2, 3: input counters */
  uint8_t channel_mode[6];
  uint8_t gen_enable;
  uint8_t irq_latched;
  uint8_t dio_in[2];
  uint8_t dio_out[2];
  uint32_t irq_raised;
  uint32_t source_kind[6];  /* CARDSIM_SOURCE_* */
  uint64_t input_pulses[6]; /* CLK pulses delivered to each input counter since creation */
  cardsim_output outputs[6];
} cardsim_state;

/* The card's state at now_ns (advances the card first). */
void cardsim_get_state(cardsim_card* card, uint64_t now_ns, cardsim_state* state);

#ifdef __cplusplus
}
#endif

#endif /* CARDSIM_CARDSIM_H */
