/* Preloaded into the program by bench/dictation_latency: times every ONNX Runtime session
 * run and appends one line per run to the file named by QUORIN_ORT_TIMES:
 *   <first input name> <start> <end>
 * with wall-clock times in microseconds since 1970. It hands the program a copy of the
 * runtime's function table whose Run is wrapped; everything else is the runtime's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <onnxruntime_c_api.h>

static const OrtApiBase* real_base;
static const OrtApi* real_api;
static OrtApiBase timed_base;
static OrtApi timed_api;
static int times_fd = -1;
static pthread_once_t base_once = PTHREAD_ONCE_INIT;
static pthread_once_t api_once = PTHREAD_ONCE_INIT;

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* options,
                                         const char* const* input_names, const OrtValue* const* inputs,
                                         size_t input_count, const char* const* output_names, size_t output_count,
                                         OrtValue** outputs) {
  const long long start = now_us();
  OrtStatus* status =
      real_api->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
  const long long end = now_us();
  if (times_fd >= 0) {
    char line[256];
    const int n = snprintf(line, sizeof line, "%s %lld %lld\n", input_count ? input_names[0] : "-", start, end);
    /* One write per line on an O_APPEND file: runs on other threads do not interleave. */
    if (n > 0 && write(times_fd, line, (size_t)n) < 0) times_fd = -1;
  }
  return status;
}

static void copy_api(void) {
  real_api = real_base->GetApi(ORT_API_VERSION);
  if (!real_api) return;
  timed_api = *real_api;
  timed_api.Run = timed_run;
}

/* Only the table of the version this file was compiled against has a known layout. */
static const OrtApi* ORT_API_CALL timed_get_api(uint32_t version) {
  if (version != ORT_API_VERSION) return real_base->GetApi(version);
  pthread_once(&api_once, copy_api);
  return real_api ? &timed_api : NULL;
}

static void find_base(void) {
  const OrtApiBase* (*next)(void) = (const OrtApiBase* (*)(void))dlsym(RTLD_NEXT, "OrtGetApiBase");
  if (!next) {
    fprintf(stderr, "ort_run_timer: no OrtGetApiBase after the preload\n");
    abort();
  }
  real_base = next();
  timed_base.GetApi = timed_get_api;
  timed_base.GetVersionString = real_base->GetVersionString;
  const char* path = getenv("QUORIN_ORT_TIMES");
  if (path) times_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) {
  pthread_once(&base_once, find_base);
  return &timed_base;
}
