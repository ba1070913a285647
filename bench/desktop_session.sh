# Sourced by the benchmarks of the real program (bench/dictation_latency, bench/memory_soak):
# checks the build (the program is QUORIN_BINARY when set, as for the end-to-end driver),
# then starts a private Xvfb with openbox and the test PulseAudio daemon (as scripts/test
# does) and exports DISPLAY, the sound daemon's address and the microphone pipe. Everything it starts, and the folder "$work", goes away when the shell exits.
# Expects ROOT (the repository) and PREFIX (the name of the temporary folder).

for need in "${QUORIN_BINARY:-build/quorin}" tests/e2e/node_modules; do
  [ -e "$need" ] || { echo "$need is missing: run scripts/setup and scripts/build first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/$PREFIX-XXXXXX")"
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/displayfd" >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 number <"$work/displayfd" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

pulse="$work/pulse"
mkdir -p "$pulse/runtime" "$pulse/state"
cat >"$pulse/test.pa" <<PA
load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1
load-module module-null-sink sink_name=quorin_test_speaker
load-module module-pipe-source source_name=quorin_test_mic file=$pulse/mic.fifo format=s16le rate=44100 channels=2
set-default-sink quorin_test_speaker
set-default-source quorin_test_mic
PA
env -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER HOME="$pulse" XDG_RUNTIME_DIR="$pulse/runtime" \
  XDG_CONFIG_HOME="$pulse" PULSE_RUNTIME_PATH="$pulse/runtime" PULSE_STATE_PATH="$pulse/state" \
  pulseaudio -n -F "$pulse/test.pa" --daemonize=no --system=false --exit-idle-time=-1 \
  --use-pid-file=no --log-target="file:$pulse/daemon.log" &
pids+=($!)
export PULSE_SERVER="unix:$pulse/native" PULSE_RUNTIME_PATH="$pulse/runtime"
export QUORIN_TEST_MIC_FIFO="$pulse/mic.fifo" QUORIN_TEST_MIC_RATE=44100 QUORIN_TEST_MIC_CHANNELS=2
for _ in $(seq 50); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.2
done
pactl info >/dev/null 2>&1 || { cat "$pulse/daemon.log" >&2; echo "the sound daemon did not start" >&2; exit 1; }

# The program never reaches the public model hub or the vendor's web API from here.
export QUOR_MODEL_HUB_URL="http://127.0.0.1:9" QUOR_API_BASE_URL="http://127.0.0.1:9/api/v1"
