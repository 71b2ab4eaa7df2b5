#pragma once
// Runs a test under a given time zone: sets TZ (a POSIX rule such as
// "XYZ+5", which needs no time zone database) for the lifetime of the
// object and restores the previous setting afterwards.
#include <cstdlib>
#include <ctime>
#include <string>

namespace tzfix {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* rule) {
    const char* old = std::getenv("TZ");
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_hadOld) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool m_hadOld = false;
  std::string m_old;
};

// A date and time in fields, as timegm and the writers take them.
inline tm Tm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Zones far apart, none of them the usual UTC of a test machine: five hours
// west, three and a half east, and UTC itself.
inline const char* const kTimeZones[] = {"XYZ+5", "ABC-3:30", "UTC0"};

}  // namespace tzfix
