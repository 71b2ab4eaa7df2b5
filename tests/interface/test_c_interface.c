/* A C host of the library: includes the C interface headers as C (this file
 * is compiled by the C compiler, so any C++ left in them breaks the build),
 * converts an MDF file and reads the database back step by step. It runs in
 * the "C" locale that every C program starts in.
 *
 *   test_c_interface <demo MDF 4 file> <scratch directory>
 *
 * The demo file (tlb_fixture_tool demo) holds EngineData with EngineSpeed =
 * 800 + 1200 * (0.5 + 0.5 * sin(t / 3)) at t = 0.01 * r, r < 2000, and
 * Transmission with Gear = 0 below record 20, 2 below 30, then 3, at
 * t = 0.1 * r, r < 200. */

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "interface/AliasValidation.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

static int failures = 0;

#define CHECK(condition)                                                  \
  do {                                                                    \
    if (!(condition)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                         \
    }                                                                     \
  } while (0)

static const char kScript[] =
    "{\"Channels\": [{\"name\": \"EngineSpeed\", \"message_name\": \"EngineData\"},"
    " {\"name\": \"Gear\", \"network_name\": \"HS*\"}]}";

static double ExpectedSpeed(double t) { return 800.0 + 1200.0 * (0.5 + 0.5 * sin(t / 3.0)); }

static double ExpectedGear(double t) {
  const long r = lround(t / 0.1 - 0.5 + 1e-9); /* the last record at or before t */
  return r < 20 ? 0.0 : r < 30 ? 2.0 : 3.0;
}

static long FileSize(const char* path) {
  FILE* file = fopen(path, "rb");
  long size = -1;
  if (file == NULL) return -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  fclose(file);
  return size;
}

int main(int argc, char** argv) {
  char db[4096], channels[4096], validated[4096];
  double *values = NULL, *stamps = NULL;
  int valueCount = 0, stampCount = 0, steps = 0;
  double start, t, previous, bounds[2];

  if (argc != 3) {
    fprintf(stderr, "usage: test_c_interface <demo mdf> <scratch dir>\n");
    return 2;
  }
  snprintf(db, sizeof db, "%s/c_host.db", argv[2]);
  snprintf(channels, sizeof channels, "%s/c_host_channels.json", argv[2]);
  snprintf(validated, sizeof validated, "%s/c_host_validated.json", argv[2]);
  remove(db);

  CHECK(CreateDatabase(argv[1], db) == 1);
  CHECK(GetChannels(argv[1], channels) == 1);
  CHECK(FileSize(channels) > 0);
  CHECK(GetNumChannels(kScript) == 2);
  CHECK(GetNumChannelsW(L"{\"Channels\": [{\"name\": \"Gear\"}]}") == 1);
  CHECK(ValidateSignals(db, kScript, validated) == 2);

  start = OpenDataFile(db, kScript, &values, &valueCount, &stamps, &stampCount);
  CHECK(start > 0.0);
  CHECK(valueCount == 2 && stampCount == 2);
  if (values == NULL || stamps == NULL || valueCount != 2) {
    fprintf(stderr, "OpenDataFile failed\n");
    return 1;
  }
  CHECK(GetMeasurementTimeBounds(values, 2, &bounds[0], &bounds[1]) == 1);
  CHECK(bounds[0] == start);
  CHECK(fabs(bounds[1] - start - 19.99) < 1e-6);

  /* Every step lands later than the one before, and the values are those of
   * the rows at their own time stamps. */
  previous = -DBL_MAX;
  for (t = SetCursorsToStart(values, 2); t != DBL_MAX; t = GetNextRecord(values, 2)) {
    CHECK(t > previous);
    previous = t;
    /* Absolute stamps near 5e8 s carry about 1e-7 s of rounding; the speed
     * changes by at most 200 per second. */
    if (stamps[0] != DBL_MAX) CHECK(fabs(values[0] - ExpectedSpeed(stamps[0] - start)) < 1e-4);
    if (stamps[1] != DBL_MAX) CHECK(values[1] == ExpectedGear(stamps[1] - start));
    ++steps;
  }
  CHECK(steps >= 2000 && steps <= 2200);

  /* A time before the start counts from the start. */
  t = JumpBeforeTimestamp(values, 2, 2.5);
  CHECK(fabs(t - 2.5) < 1e-6);
  CHECK(values[1] == 2.0);
  CHECK(fabs(values[0] - ExpectedSpeed(2.5)) < 1e-6);

  CHECK(CloseDataFile(values, 2) == 1);
  CHECK(GetNextRecord(values, 2) == DBL_MAX);
  CHECK(CloseDataFile(values, 2) == 0);

  if (failures == 0) printf("C host: %d steps, all checks passed\n", steps);
  return failures == 0 ? 0 : 1;
}
