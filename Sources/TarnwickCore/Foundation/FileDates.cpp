#include "Foundation/FileDates.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "Platform/FileTimes.hpp"
#include "Platform/PosixError.hpp"

namespace tarnwick {

namespace {

TimeStamp stamp(const sys::Timespec& t) { return TimeStamp{t.sec, t.nsec}; }
sys::Timespec toSysTimespec(const TimeStamp& t) { return sys::Timespec{t.sec, t.nsec}; }

FileDates fromTimes(const sys::FileTimes& t) {
    return FileDates{stamp(t.birth), stamp(t.modified), stamp(t.accessed), stamp(t.added)};
}

// A birth or added date that Linux cannot set (EOPNOTSUPP: only the emulated
// form records one) stays the file's own.
void setRecordedDate(int rc, const char* step) {
    if (rc < 0 && errno != EOPNOTSUPP) throw PosixError(step, errno);
}

// Birth first, date added on its own, modification and access last in one
// write: the order of the macOS attribute-list writes, kept so that a failure
// leaves the same dates behind. Dates the file already has are not written:
// every write moves the change time, which backup programs watch.
template <typename Target>
void applyTo(const FileDates& d, const Target& target) {
    const FileDates now = FileDates::read(target);
    if (d.birth != now.birth) setRecordedDate(sys::setBirthTime(target, toSysTimespec(d.birth)), "set birthtime");
    if (d.added != now.added) setRecordedDate(sys::setAddedTime(target, toSysTimespec(d.added)), "set added time");
    if (d.modified == now.modified && d.accessed == now.accessed) return;
    if (sys::setModifiedAndAccessed(target, toSysTimespec(d.modified), toSysTimespec(d.accessed)) < 0) {
        throw PosixError("set mtime/atime", errno);
    }
}

}  // namespace

FileDates FileDates::read(const std::string& path) {
    sys::FileTimes times;
    if (sys::getTimes(path, &times) < 0) throw PosixError("getattrlist dates", errno);
    return fromTimes(times);
}

FileDates FileDates::read(int fd) {
    sys::FileTimes times;
    if (sys::getTimes(fd, &times) < 0) throw PosixError("getattrlist dates", errno);
    return fromTimes(times);
}

void FileDates::apply(const std::string& path) const { applyTo(*this, path); }

void FileDates::apply(int fd) const { applyTo(*this, fd); }

void to_json(nlohmann::json& j, const FileDates& d) {
    j = nlohmann::json{{"birth", d.birth}, {"modified", d.modified}, {"accessed", d.accessed}, {"added", d.added}};
}

void from_json(const nlohmann::json& j, FileDates& d) {
    d.birth = j.at("birth").get<TimeStamp>();
    d.modified = j.at("modified").get<TimeStamp>();
    d.accessed = j.at("accessed").get<TimeStamp>();
    d.added = j.at("added").get<TimeStamp>();
}

}  // namespace tarnwick
