#!/usr/bin/env bash
# The test panel run as a user runs it: one case per call, each a few runs of
# trx517 whose exit status and output are checked.
#   panel_test.sh CASE WORKDIR COMMAND...
# COMMAND is how to start trx517 (the binary, or an emulator and the binary).
# Natively every case gets a simulator state file of its own in WORKDIR.
# Under Wine (PANEL_WINE=1) the registry is the prefix's and qmrio.sys serves
# the cards of its fixture (device 1 at 0x240, IRQ 5; device 2 at 0x300), in
# real time: the cases use those devices and looser timing.
set -u
case_name=$1
work=$2
shift 2
TRX=("$@")
mkdir -p "$work"
export TRX517_SIM_STATE="$work/$case_name.state"
rm -f "$TRX517_SIM_STATE" "$TRX517_SIM_STATE".*
failures=0
out=""
status=0
WINE=${PANEL_WINE:-0}
export TRX517_DEVICE=${TRX517_DEVICE:-0}
DEV=$TRX517_DEVICE

# run ARGS...: runs trx517, keeps its output (stdout and stderr) and status.
run() {
  "${TRX[@]}" "$@" >"$work/$case_name.out" 2>&1
  status=$?
  out=$(tr -d '\r' <"$work/$case_name.out")
  printf '$ trx517 %s\n%s\n[exit %s]\n' "$*" "$out" "$status"
}
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# expect STATUS REGEX...: the last run's status and lines matching each regex.
expect() {
  local want=$1
  shift
  [ "$status" = "$want" ] || fail "exit status $status, expected $want"
  local re
  for re in "$@"; do
    grep -Eq -- "$re" <<<"$out" || fail "no line matches: $re"
  done
}
# refute REGEX...: no line of the last run's output matches.
refute() {
  local re
  for re in "$@"; do
    if grep -Eq -- "$re" <<<"$out"; then fail "a line matches: $re"; fi
  done
}
# untouched [DEVICE]: the last command reached no card register. Natively
# the trace kept is the last command's, whichever device it used; under Wine
# each served card keeps its own (a device without a card has none).
untouched() {
  local dev=${1:-$DEV}
  if [ "$WINE" = 1 ]; then
    if [ "$dev" != 1 ] && [ "$dev" != 2 ]; then return; fi
    run sim trace --device "$dev"
  else
    run sim trace
  fi
  expect 0 "register trace of the last command: 0 accesses"
}
configure() {  # configure DEVICE [options]: stores settings
  local dev=$1
  shift
  # under Wine the fixture's devices keep the settings qmrio.sys was started with
  if [ "$WINE" = 1 ] && { [ "$dev" = 1 ] || [ "$dev" = 2 ]; }; then return; fi
  run settings set --device "$dev" "$@"
  expect 0 "settings (created|updated)"
}

case_help() {
  run --help
  expect 0 "usage: trx517" "info" "freq-out" "scope" "demo"
  for c in info dio port freq-out pulse pwm count measure counter-config reset event settings sim \
    scope demo; do
    run "$c" --help
    expect 0 "^usage: trx517 $c"
  done
  run bogus
  expect 2 "unknown command 'bogus'"
  run info --bogus
  expect 2 "unknown option --bogus"
}

case_info() {
  local d=10
  [ "$WINE" = 1 ] && d=1
  configure $d
  run info --device $d
  expect 0 'version text +"Ver 3.0"' 'library file +"qmr517.dll"' "board type +84 \(TRX-517\)" \
    "digital lines +16 inputs, 16 outputs" "counter/timer +6 channels" "word @504 +0x1100" \
    "Exports: 31 of 31 found"
  run --json info --device $d
  expect 0 '"ok":true' '"board_type":84' '"channels":6' '"word_504":4352'
}

case_no_settings() {
  run info --device 11
  expect 1 "DeviceOpen: ErrSettingsRead: device 11 has no settings"
  untouched 11
  run settings show --device 11
  expect 1 "device 11 has no settings"
  run --json freq-out 0 1000 --device 11
  expect 1 '"ok":false' '"name":"ErrSettingsRead"' '"result":2'
  untouched 11
}

case_settings() {
  configure 12 --base 0x2A0 --irq 5 --edge neg --filter 2:on:100 --filter 3:off
  run settings show --device 12 --raw
  expect 0 "BaseAddress +0x2A0" "Interrupt +5" "CountEdge +1 \(negative\)" "Filter2 +on, 100 Hz" \
    'DeviceName +REG_SZ "TRX-517 I/O=2a0H" \(17 bytes\)' 'DriverName +REG_SZ "qmr517.dll"' \
    "BaseAddress +REG_DWORD 0x000002A0" "Interrupt +REG_DWORD 0x00000005" \
    "Filter2 +REG_DWORD 0x00100064" "Filter3 +REG_DWORD 0x00000000" \
    'QMRDAQ\\Device012' "BoardID +REG_DWORD 0x00000054"
  # bad input is refused and stores nothing
  for bad in "--base 0x1zz" "--irq 99" "--filter 9:on:100" "--filter 2:on:2MHz" "--edge up"; do
    # shellcheck disable=SC2086
    run settings set --device 12 $bad
    expect 2 "^trx517: (bad|unknown)"
  done
  run settings show --device 12
  expect 0 "BaseAddress +0x2A0" "Interrupt +5" "Filter2 +on, 100 Hz"
}

case_results() {
  local d=13
  [ "$WINE" = 1 ] && d=2
  configure $d --base 0x300
  run count start 6 --device $d
  expect 1 "CounterEventStart: ErrChannelRange \(card at 0x300\): channel 6 is not one of 0 to 5"
  untouched $d
  configure 2
  run pwm 3 1ms 0.25ms --device 2
  expect 1 "CounterPWMSetting: device 2, ErrChannelRange"
  untouched 2
  run --json pwm 3 1ms 0.25ms --device 2
  expect 1 '"result":12295' '"device":2' '"name":"ErrChannelRange"'
  if [ "$WINE" != 1 ]; then  # qmrio.sys serves only the fixture's devices
    configure 14 --board-id 5
    run info --device 14
    expect 1 "DeviceGetFeatures: ErrBoardMismatch \(card at 0x240\)"
  fi
  run freq-out 0 10MHz --device $d
  expect 1 "FreqOutStart: ErrFrequencyRange \(card at 0x300\)"
  untouched $d
  run freq-out 0 abc --device $d
  expect 2 "bad frequency 'abc'"
  run freq-out x 1000 --device $d
  expect 2 "bad channel 'x'"
}

case_freq_out() {
  configure "$DEV"
  run freq-out 0 1000
  expect 0 "divisor 10000, achieved 1 kHz \(10 MHz / 10000\), error \+0 Hz" \
    "card output ch0: period 1 ms, high 500 us"
  run sim trace
  expect 0 "GenControl ch0-2 +<- 0x36 +\(counter 0, LSB then MSB, mode 3, binary\)" \
    "GenData ch0 +<- 0x10" "GenData ch0 +<- 0x27" "GenEnable +<- 0x01"
  run freq-out 4 153
  expect 0 "divisor 65360, achieved 152.99" "error -0.00"
  run sim trace
  expect 0 "GenControl ch3-5 +<- 0x76" "GenData ch4 +<- 0x50" "GenData ch4 +<- 0xFF"
  # the divisor rounding (up when the fraction of 10 MHz / f is above 0.4), as
  # computed by the panel and as loaded by the library (no warning: they agree)
  local fd
  for fd in 4000000:3 4081632.65:3 4347826.09:2 4444444.44:2 5000000:2 152.59:65535 153:65360; do
    run freq-out 2 "${fd%%:*}"
    expect 0 "divisor ${fd#*:}, achieved" "loaded on the card \(register trace\): divisor ${fd#*:}$"
    refute "warning"
  done
  run freq-out 1 --divisor 2
  expect 0 "divisor 2, achieved 5 MHz"
  run freq-out 1 --divisor 1
  expect 1 "FreqOutStart \(divisor\): ErrFrequencyRange \(card at 0x240\)"
  run freq-out 1 --stop
  expect 0 "generator 1 stopped"
}

case_pulse_pwm() {
  configure "$DEV"
  run pwm 0 1ms 0.25ms
  expect 0 "time base 5 MHz \(generator divisor 2\)" "N1 = 5000 \(period\), N2 = 3748" \
    "the card produces: period 1 ms, high time 250 us \(25.000 % duty\)" \
    "card output ch0: period 1 ms, high 250 us \(25.00 %\)"
  run sim trace
  expect 0 "CountControl ch3-5 +<- 0x34" "CountData ch3 +<- 0x88" "CountData ch3 +<- 0x13" \
    "CountControl ch0-2 +<- 0x3A" "CountData ch0 +<- 0xA4" "CountData ch0 +<- 0x0E"
  run pwm 1 100ms 50ms
  expect 0 "time base 500 kHz" "N1 = 50000" "N2 = 24998"
  run pwm 0 1ms 2ms
  expect 1 "CounterPWMSetting: ErrParamRange"
  run pulse 0 1ms
  expect 0 "divisor 10000, achieved 1 kHz"
  run pulse 0 20ms
  expect 0 "held to 153 Hz" "divisor 65360"
  run pulse 0 11
  expect 1 "CounterPulseStart: ErrParamRange \(card at 0x240\)"
}

case_dio() {
  configure "$DEV"
  run dio write 0 0xA5
  expect 0 "output shadow 0xA5" "card output latch 0xA5"
  # a new run opens the device afresh (shadow 0) on the card as the last run left it
  run dio read 0
  expect 0 "port 0: input 0x00, output shadow 0x00" "card output latch 0xA5"
  run dio write 0 0x0F --mask 0x0F
  expect 0 "output shadow 0x0F" "card output latch 0x0F"
  run sim inputs 1 0x3C
  expect 0 "port 1 input lines: 0x3C"
  run dio read 1
  expect 0 "port 1: input 0x3C"
  run dio read 1 --bit 2
  expect 0 "port 1 bit 2: input 1"
  run dio read 1 --bit 9
  expect 1 "DioReadBit: ErrParamRange \(card at 0x240\): bit 9 is not one of 0 to 7"
  run dio read 2
  expect 2 "unknown digital port 2"
  run dio write 0 0x1FF
  expect 2 "bad value '0x1FF'"
  run port write 0x250 0x12
  expect 0 "byte 0x250 \(offset 16, DioPort 0\) <- 0x12"
  run port read 0x251
  expect 0 "byte 0x251 \(offset 17, DioPort 1\) -> 0x3C"
  run port read 0x10000
  expect 2 "bad I/O address"
}

case_count_measure() {
  configure "$DEV"
  run sim attach 3 square 1000
  expect 0 "channel 3 input: square wave 1 kHz"
  run count start 3 --watch 100ms --readings 3
  if [ "$WINE" = 1 ]; then  # real time: the intervals are as long as Wine's sleeps
    expect 0 "event counting started on channel 3" "channel 3: count [1-9][0-9]{1,2}\b" \
      "\(\+[0-9]+, [0-9.]+ (Hz|kHz)\)"
  else
    expect 0 "event counting started on channel 3" "channel 3: count (99|100|101)\b" \
      "channel 3: count (299|300|301)\b"
  fi
  refute "warning"
  run sim attach 3 square 2MHz
  run count start 3 --watch 100ms --readings 2
  if [ "$WINE" = 1 ]; then
    expect 0 "warning: at [0-9.]+ MHz the 16-bit counter turns over every [0-9.]+ ms"
  else
    expect 0 "warning: at 2 MHz the 16-bit counter turns over every 32.7675 ms"
  fi
  run sim attach 1 square 2500
  run measure start 1 --readings 2 --watch
  expect 0 "frequency measurement started on channel 1" "channel 1: 2\.[45][0-9]* kHz"
  run measure start 7
  expect 1 "CounterFreqStart: ErrChannelRange \(card at 0x240\)"
  run counter-config 2 --edge neg --filter 1000
  expect 0 "negative edges, noise filter on for inputs up to 1000 Hz" \
    "filter clock: requested 16.16 kHz, divisor 619" "loaded on the card \(register trace\): divisor 619"
  run sim trace
  expect 0 "GenControl ch0-2 +<- 0xB6" "GenData ch2 +<- 0x6B" "GenData ch2 +<- 0x02"
  run counter-config 2 --filter 9
  expect 1 "CounterConfig: ErrFrequencyRange \(card at 0x240\)"
  untouched
  run reset 0
  expect 0 "channel 0: input counter and generator reset"
  run sim trace
  expect 0 "CountControl ch0-2 +<- 0x39" "GenControl ch0-2 +<- 0x39"
  run reset 9
  expect 1 "CounterReset: ErrChannelRange"
}

case_event() {
  configure "$DEV" --irq 5
  run event wait --irq-after 50ms --timeout 2s
  expect 0 "interrupt event armed: QMR_EVT_INTERRUPT$DEV, IRQ 5, count 1" "interrupt signalled after"
  run event wait --timeout 100ms
  expect 1 "CheckEvent: ErrEventTimeout: no interrupt within 100 ms"
  run event arm --count 0
  expect 1 "EnableEvent: ErrParamRange: the count must not be 0"
  run event disarm
  expect 0 "interrupt event disarmed"
}

case_sim() {
  configure "$DEV"
  run sim attach 9 square 1k
  expect 2 "unknown channel 9"
  run sim attach 0 square abc
  expect 2 "bad frequency 'abc'"
  run sim attach 0 square 1k 150%
  expect 2 "bad duty cycle"
  run sim attach 1 loopback 0
  expect 0 "channel 1 input: loopback from channel 0"
  run sim attach 2 burst 500 10k
  expect 0 "burst of 500 edges at 10 kHz"
  run sim show
  if [ "$WINE" = 1 ]; then  # the driver's card keeps the sources; the panel knows their kind
    expect 0 "ch1 +input: a loopback \(attached by an earlier run\)" \
      "ch2 +input: a burst \(attached by an earlier run\)"
  else
    expect 0 "ch1 +input: loopback from channel 0" "ch2 +input: burst of 500 edges"
  fi
  run sim irq
  expect 0 "interrupt raised"
  run dio write 0 0x81
  run sim reset
  expect 0 "returned to power-on state"
  run sim show
  expect 0 "ch1 +input: nothing \(low\)" "ch2 +input: nothing \(low\)"
  if [ "$WINE" != 1 ]; then  # the next run's card: nothing replayed
    expect 0 "port 0 +inputs 0x00 +output latch 0x00"
  fi
}

case_scope() {
  configure "$DEV"
  run pwm 0 1ms 0.25ms
  run sim attach 1 loopback 0
  run scope --channels 0,1 --window 3ms --out "$work/scope.svg"
  expect 0 "scope: 2 channel\(s\) over 3 ms written to" "ch0 output: period 1 ms, high 250 us"
  # three 250 us pulses in 3 ms on the output and, looped back, on channel 1's input:
  # each polyline rises (to the high y) three times
  local rises
  rises=$(grep -o 'points="[^"]*"' "$work/scope.svg" | sed -n '1p;4p' |
    awk '{n=0; for (i=2;i<=NF;i++){split($(i-1),a,",");split($i,b,","); if (a[1]==b[1] && b[2]<a[2]) n++}; print n}' |
    tr '\n' ' ')
  # (under Wine the picture is drawn from the output's period, from any phase)
  if [ "$WINE" = 1 ]; then
    [[ "$rises" =~ ^[23]\ [23]\ $ ]] || fail "pulses in the SVG: '$rises', expected 2 or 3 each"
  else
    [ "$rises" = "3 3 " ] || fail "pulses in the SVG: '$rises', expected '3 3 '"
  fi
  [ -s "$work/scope.svg" ] || fail "no SVG written"
  grep -q "<svg" "$work/scope.svg" && grep -q "ch0 out" "$work/scope.svg" &&
    grep -q "ch1 in" "$work/scope.svg" || fail "the SVG lacks its traces"
  if grep -q "^  and .*scope.png" <<<"$out"; then  # where a converter worked
    [ "$(head -c 4 "$work/scope.png" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
      fail "scope.png is not a PNG"
  fi
  run scope --channels 7 --window 3ms
  expect 2 "unknown channel 7"
}

# Bad input: a clear message, exit status 2, and nothing stored (natively the
# state files are the same bytes before and after; the card saw nothing).
case_bad_input() {
  configure "$DEV"
  run freq-out 0 1000
  expect 0 "divisor 10000"
  local before=""
  [ "$WINE" = 1 ] || before=$(cat "$TRX517_SIM_STATE" "$TRX517_SIM_STATE.panel" | md5sum)
  local bad=(
    "freq-out 0 abc|bad frequency 'abc'"
    "freq-out x 1000|bad channel 'x'"
    "freq-out 70000 1000|bad channel '70000': above 65535"
    "freq-out 0 1000 --mode x|bad mode 'x'"
    "pulse 0 abc|bad period 'abc'"
    "pwm 0 1ms|missing high time"
    "pwm 0 1ms 0.25xs|unknown unit 'xs'"
    "count start 3 --watch 0|bad watch interval '0'"
    "count start 3 --readings 0|bad readings '0'"
    "count go 3|unknown count action 'go'"
    "measure start|missing channel"
    "event wait --timeout soon|bad timeout 'soon'"
    "event fire|unknown event action 'fire'"
    "dio write 0 0x100|bad value '0x100': above 255"
    "dio read 5|unknown digital port 5"
    "port write 0x250|missing value"
    "settings set --base 0x10000|bad base address '0x10000': above 65535"
    "sim attach 0 square 1k 0|bad duty cycle '0'"
    "sim inputs 2 1|unknown digital port 2"
    "scope --channels 0|scope needs --window"
    "info --device x|bad device number 'x'"
    "reset|missing channel"
  )
  local item
  for item in "${bad[@]}"; do
    # shellcheck disable=SC2086
    run ${item%%|*}
    expect 2 "^trx517: .*${item#*|}"
  done
  if [ "$WINE" != 1 ]; then
    [ "$(cat "$TRX517_SIM_STATE" "$TRX517_SIM_STATE.panel" | md5sum)" = "$before" ] ||
      fail "bad input changed the simulator state"
  fi
  run sim trace
  expect 0 "register trace of the last command: 4 accesses" "GenData ch0 +<- 0x27"
}

case_demo() {
  run demo
  expect 0 "demo passed"
  refute "FAIL"
}

"case_$case_name"
if [ "$WINE" = 1 ]; then
  # the fixture's cards are shared with the other Windows tests: leave them at power-on
  "${TRX[@]}" sim reset --device 1 >/dev/null 2>&1
  "${TRX[@]}" sim reset --device 2 >/dev/null 2>&1
fi
if [ "$failures" -ne 0 ]; then
  echo "$case_name: $failures check(s) failed"
  exit 1
fi
echo "$case_name: passed"
