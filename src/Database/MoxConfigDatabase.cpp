#include "Database/MoxConfigDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "Crypto/Base85Coder.h"
#include "Crypto/TraceLog.h"
#include "platform/core/Console.h"

namespace {

// Temporary data of a statement stays in memory under a heap limit, so a
// crafted sort can fill neither the disk nor the process.
constexpr sqlite3_int64 kHeapLimit = 128ll << 20;
// Far above any stored text (a key blob is about 6 KB of Ascii85). A longer
// value fails its row (SQLITE_TOOBIG), which is then skipped.
constexpr int kMaxTextLength = 1 << 20;

int64_t realNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t (*)()> g_clock{&realNow};

int64_t steadyNow() {
    return g_clock.load(std::memory_order_relaxed)();
}

// The end of the call running on this thread (see CMoxConfigDatabase::Call),
// 0 outside one: a database is used on the thread that calls it, so the
// SQLite callbacks see the deadline of their caller's call.
thread_local int64_t t_callDeadline = 0;

int64_t budgetNs(std::chrono::milliseconds budget) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
}

}  // namespace

void MoxDbSetClockForTesting(int64_t (*now)()) {
    g_clock.store(now ? now : &realNow);
}

// A prepared statement with its bound values; finalized when it goes. Its
// time runs from its preparation to the end, whatever the caller does between
// steps and however often it is reset, and never past the running call's.
class MoxStmt {
  public:
    MoxStmt(CMoxConfigDatabase& owner, const char* sql)
        : m_owner(owner), m_db(owner.m_db), m_deadline(steadyNow() + budgetNs(kMoxDbCallBudget)) {
        if (!m_db) return;
        // Preparing may read the schema, and wait for a lock to do so.
        const int64_t outer = m_owner.m_deadline;
        m_owner.m_deadline = m_deadline;
        if (sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            if ((sqlite3_errcode(m_db) & 0xFF) == SQLITE_BUSY) m_owner.m_busy = true;
            trace(sql);
            m_stmt = nullptr;
        }
        m_owner.m_deadline = outer;
    }
    ~MoxStmt() { sqlite3_finalize(m_stmt); }
    MoxStmt(const MoxStmt&) = delete;
    MoxStmt& operator=(const MoxStmt&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    MoxStmt& text(int i, const char* v) {
        if (m_stmt) sqlite3_bind_text(m_stmt, i, v ? v : "", -1, SQLITE_TRANSIENT);
        return *this;
    }
    MoxStmt& text(int i, const std::string& v) {
        if (m_stmt) sqlite3_bind_text(m_stmt, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    MoxStmt& integer(int i, int64_t v) {
        if (m_stmt) sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or an error (traced unless `quiet`).
    int step(bool quiet = false) {
        if (!m_stmt) return SQLITE_MISUSE;
        const int64_t outer = m_owner.m_deadline;
        const bool wasStepping = m_owner.m_stepping;
        m_owner.m_deadline = m_deadline;
        m_owner.m_stepping = true;
        int rc = sqlite3_step(m_stmt);
        m_owner.m_stepping = wasStepping;
        m_owner.m_deadline = outer;
        if ((rc & 0xFF) == SQLITE_BUSY) m_owner.m_busy = true;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && !quiet) trace(sqlite3_sql(m_stmt));
        return rc;
    }
    // Runs again from the start with the same bindings and the same deadline.
    void reset() {
        if (m_stmt) sqlite3_reset(m_stmt);
    }
    // Runs a statement that returns no rows.
    bool run() { return step() == SQLITE_DONE; }
    sqlite3_stmt* get() const { return m_stmt; }
    const char* column(int i) const {
        return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i));
    }

  private:
    void trace(const char* sql) const {
        TRACE_MSG("SqLite_ExecSql", "(sql) %.1023s", sql ? sql : "");
        TRACE_MSG("SqLite_ExecSql", "(dump) SqLite error %s", sqlite3_errmsg(m_db));
    }

    CMoxConfigDatabase& m_owner;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int64_t m_deadline;  // the statement's own end, from its preparation
};

// One transaction: rolled back unless committed.
class MoxTransaction {
  public:
    explicit MoxTransaction(CMoxConfigDatabase& owner) : m_owner(owner) {
        m_open = m_owner.runSql(m_owner.m_db, "BEGIN IMMEDIATE TRANSACTION") == SQLITE_OK;
    }
    ~MoxTransaction() {
        if (m_open) m_owner.runSql(m_owner.m_db, "ROLLBACK TRANSACTION");
    }
    MoxTransaction(const MoxTransaction&) = delete;
    MoxTransaction& operator=(const MoxTransaction&) = delete;
    bool ok() const { return m_open; }
    bool commit() {
        if (!m_open) return false;
        m_open = false;
        if (m_owner.runSql(m_owner.m_db, "COMMIT TRANSACTION") == SQLITE_OK) return true;
        m_owner.runSql(m_owner.m_db, "ROLLBACK TRANSACTION");
        return false;
    }

  private:
    CMoxConfigDatabase& m_owner;
    bool m_open = false;
};

namespace {

bool fileExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// 0 when `path` is a regular file that SQLite may open, else an errno value
// (ELOOP for a link, EINVAL for a FIFO, directory or device). Checked before
// every open: SQLite's own open of a FIFO would block for ever. A journal
// may be absent (`optional`).
int checkRegularFile(const char* path, bool optional) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return optional && errno == ENOENT ? 0 : errno;
    struct stat st;
    int rc = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    ::close(fd);
    return rc;
}

// The database and an existing journal are both regular files.
int checkDatabaseFiles(const char* dbPath) {
    if (int rc = checkRegularFile(dbPath, false)) return rc;
    return checkRegularFile((std::string(dbPath) + kMoxConfigJournalSuffix).c_str(), true);
}

// The creator's file: private from the start (the key records can be tried
// offline against their iteration count), and SQLite gives its journal the
// database's mode. An existing file keeps its mode.
bool createPrivateFile(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
}

template <size_t N>
void copyColumn(char (&field)[N], const char* value) {
    MoxKeyData::SetText(field, value);
}

int64_t columnInt(const char* value) {
    return value ? std::strtoll(value, nullptr, 10) : 0;
}

// The six link-level address bytes that go into RecoveryID: "en0" when the
// host has it, else the first interface with a non-zero address, else zeros.
void linkAddress(uint8_t mac[6]) {
    std::memset(mac, 0, 6);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    bool found = false;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
            if (pass == 0 && std::strcmp(a->ifa_name, "en0") != 0) continue;
            if (a->ifa_flags & IFF_LOOPBACK) continue;
            auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen != 6) continue;
            bool zero = true;
            for (int i = 0; i < 6; ++i) zero = zero && ll->sll_addr[i] == 0;
            if (zero) continue;
            std::memcpy(mac, ll->sll_addr, 6);
            found = true;
        }
    }
    freeifaddrs(list);
}

}  // namespace

std::string MoxConfigDbPathIn(const std::string& folder) {
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (DIR* d = opendir(dir.c_str())) {
        std::string found;
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, kMoxConfigDbName) == 0) {
                found = e->d_name;
                break;
            }
            if (found.empty() && strcasecmp(e->d_name, kMoxConfigDbName) == 0) found = e->d_name;
        }
        closedir(d);
        if (!found.empty()) return dir + found;
    }
    return dir + kMoxConfigDbName;
}

int64_t MoxFileTimeNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 10000000 + (int64_t)tv.tv_usec * 10 + 116444736000000000LL;
}

// ---- base ----

CMoxConfigDatabaseBase::CMoxConfigDatabaseBase(const char* path) {
    std::snprintf(m_path, sizeof m_path, "%s", path ? path : "");
}

CMoxConfigDatabaseBase::~CMoxConfigDatabaseBase() = default;

bool CMoxConfigDatabaseBase::CreateDatabase() {
    ++m_openCount;
    return true;
}

bool CMoxConfigDatabaseBase::OpenDatabase() {
    ++m_openCount;
    return true;
}

bool CMoxConfigDatabaseBase::CloseDatabase() {
    if (--m_openCount > 0) return false;
    delete this;
    return true;
}

bool CMoxConfigDatabaseBase::setReadOnly(bool readOnly) {
    m_readOnly = readOnly;
    return true;
}

bool CMoxConfigDatabaseBase::CreateUniqueIds(unsigned char (*uuid)[16]) {
    // RecoveryID: eight bytes packed from the clock and a link address, the
    // fields overlapping exactly as stored folders have them.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    unsigned ms = (unsigned)(tv.tv_usec / 1000);
    unsigned y = (unsigned)(lt.tm_year + 151) & 0xFF;
    unsigned mday = (unsigned)lt.tm_mday;
    uint8_t m[6];
    linkAddress(m);
    uint8_t b[8];
    b[0] = (uint8_t)(ms >> 2);
    b[1] = (uint8_t)(((unsigned)lt.tm_min << 2) | (mday >> 2));
    b[2] = (uint8_t)((ms << 4) | (y << 2) | (mday & 3));
    b[3] = (uint8_t)(m[1] + m[4]);
    b[4] = (uint8_t)(m[2] + m[5]);
    b[5] = (uint8_t)(m[0] + m[3]);
    b[6] = (uint8_t)(((unsigned)lt.tm_sec << 2) | ((y >> 2) & 0x3F));
    b[7] = (uint8_t)((((unsigned)lt.tm_mon + 1) << 4) | (unsigned)lt.tm_hour);
    std::string recovery = MoxEncodeKeyField(b, sizeof b);
    // Only the Ascii85 text is stored, without the length prefix.
    recovery.erase(0, recovery.find(';') + 1);
    SetProperty("RecoveryID", recovery.c_str());

    uuid_t id;
    uuid_generate(id);
    if (uuid) std::memcpy(*uuid, id, 16);
    char text[37];
    uuid_unparse_upper(id, text);
    return SetProperty("VolumeID", text);
}

// ---- SQLite implementation ----

const char* const CMoxConfigDatabase::kSchema[11] = {
    "CREATE TABLE IF NOT EXISTS Props ( PropId nvarchar(32) primary key, PropValue "
    "nvarchar(512) )",
    "INSERT OR REPLACE INTO Props values ( 'DbVersion', '1' )",
    "CREATE TABLE IF NOT EXISTS PropList ( PropId nvarchar(32), ValueId integer, PropValue "
    "nvarchar(512) )",
    "CREATE TABLE IF NOT EXISTS Groups ( GroupId integer primary key, DispName nvarchar(256), "
    "Perms integer, Required integer )",
    "INSERT OR REPLACE INTO Groups values ( 0, 'Default', 0, 1 )",
    "CREATE TABLE IF NOT EXISTS Keys ( KeyId nvarchar(50) primary key, KeyType integer, "
    "DispName nvarchar(256), Perms integer, GroupId integer, UserId nvarchar(512), SID "
    "nvarchar(256), KeySpec nvarchar(4096), EK nvarchar(4096), PV nvarchar(512), ModifyTime "
    "bigint )",
    "CREATE TABLE IF NOT EXISTS KeySettings ( KeyId nvarchar(50), PropId nvarchar(32), "
    "PropValue nvarchar(512) )",
    "CREATE TABLE IF NOT EXISTS Jobs ( JobId integer primary key, JobType integer, IsEncrypt "
    "integer )",
    "CREATE TABLE IF NOT EXISTS Folders ( FolderId integer primary key, JobId integer, Name "
    "nvarchar(256), FullPath nvarcher(1024), ParentFolderId integer )",
    "CREATE TABLE IF NOT EXISTS Files ( FileId integer primary key, FolderId integer, JobId "
    "integer, Name nvarchar(256), Size bigint, Hash nvarchar(128), IsEncrypted integer, "
    "IsCompressed integer, Completed integer, ErrorCode integer )",
    "CREATE TABLE IF NOT EXISTS Recovery ( CertFileName nvarchar(256) primary key, "
    "CreationTime bigint, FileSaved integer, RecMessage nvarchar(4096) )",
};

CMoxConfigDatabase::CMoxConfigDatabase(const char* path, bool readOnly)
    : CMoxConfigDatabaseBase(path) {
    m_readOnly = readOnly;
}

CMoxConfigDatabase::~CMoxConfigDatabase() {
    closeConnection();
}

bool CMoxConfigDatabase::SqLite_ExecSql(const char* sql, RowCallback rowCallback, void* context) {
    if (!sql) return true;
    if (!m_db) {
        m_lastError = kMoxDbNotOpen;
        return false;
    }
    char* err = nullptr;
    if (int rc = runSql(m_db, sql, rowCallback, context, &err); rc != SQLITE_OK) {
        TRACE_MSG("SqLite_ExecSql", "(sql) %.1023s", sql);
        TRACE_MSG("SqLite_ExecSql", "(dump) SqLite error %s", err ? err : sqlite3_errmsg(m_db));
        sqlite3_free(err);
        if ((rc & 0xFF) == SQLITE_BUSY) m_busy = true;
        m_lastError = failureOf(rc);
        return false;
    }
    return true;
}

CMoxConfigDatabase::Call::Call(CMoxConfigDatabase* db, std::chrono::milliseconds budget)
    : m_db(db), m_outer(t_callDeadline) {
    const int64_t end = steadyNow() + budgetNs(budget);
    t_callDeadline = m_outer && m_outer < end ? m_outer : end;
    // A database's first call starts afresh: what ran out of time or waited
    // in vain before is not this call's.
    if (m_db && m_db->m_calls++ == 0) {
        m_db->m_timedOut = false;
        m_db->m_busy = false;
    }
}

CMoxConfigDatabase::Call::~Call() {
    t_callDeadline = m_outer;
    if (m_db) --m_db->m_calls;
}

MoxDbError CMoxConfigDatabase::failureOf(int rc) const {
    return m_busy || (rc & 0xFF) == SQLITE_BUSY ? kMoxDbBusy : kMoxDbSqlError;
}

int CMoxConfigDatabase::runSql(sqlite3* db, const char* sql, RowCallback rowCallback, void* context,
                               char** err) {
    // Each statement of the text takes its own time from its start (see
    // onStatement); until the first starts, this bounds reading the schema.
    const int64_t outer = m_deadline;
    m_deadline = steadyNow() + budgetNs(kMoxDbCallBudget);
    int rc = sqlite3_exec(db, sql, rowCallback, context, err);
    m_deadline = outer;
    if ((rc & 0xFF) == SQLITE_BUSY) m_busy = true;
    return rc;
}

int64_t CMoxConfigDatabase::deadline() const {
    if (t_callDeadline && (!m_deadline || t_callDeadline < m_deadline)) return t_callDeadline;
    return m_deadline;
}

int CMoxConfigDatabase::onStatement(unsigned, void* self, void*, void* sql) {
    auto* db = static_cast<CMoxConfigDatabase*>(self);
    // A trigger's program starts inside the statement that fired it and
    // shares that statement's time; a prepared statement keeps the time that
    // began at its first step.
    const char* text = static_cast<const char*>(sql);
    if (db->m_timedOut || db->m_stepping || (text && text[0] == '-' && text[1] == '-')) return 0;
    db->m_deadline = steadyNow() + budgetNs(kMoxDbCallBudget);
    return 0;
}

int CMoxConfigDatabase::onProgress(void* self) {
    auto* db = static_cast<CMoxConfigDatabase*>(self);
    if (!db->m_timedOut) {
        const int64_t end = db->deadline();
        if (!end || steadyNow() < end) return 0;
        db->m_timedOut = true;
        TRACE_MSG("SqLite_ExecSql", "statement ran out of time in %s", db->m_path);
    }
    return 1;
}

// Another program's lock is waited out, in short naps, until the deadline of
// the statement or call; then the statement fails as busy.
int CMoxConfigDatabase::onBusy(void* self, int count) {
    auto* db = static_cast<CMoxConfigDatabase*>(self);
    const int64_t now = steadyNow();
    if (!db->deadline()) db->m_deadline = now + budgetNs(kMoxDbCallBudget);
    const int64_t end = db->deadline();
    if (db->m_timedOut || now >= end) {
        db->m_busy = true;
        TRACE_MSG("SqLite_ExecSql", "%s is locked by another program", db->m_path);
        return 0;
    }
    const int64_t nap = std::min<int64_t>({int64_t(1 + count) * 1000000, 20000000, end - now});
    std::this_thread::sleep_for(std::chrono::nanoseconds(nap));
    return 1;
}

bool CMoxConfigDatabase::harden(sqlite3* db) {
    static std::once_flag heapOnce;
    std::call_once(heapOnce, [] {
        if (sqlite3_hard_heap_limit64(-1) == 0) sqlite3_hard_heap_limit64(kHeapLimit);
    });
    int off = 0, on = 1;
    bool ok =
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, on, nullptr) == SQLITE_OK &&
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, off, nullptr) == SQLITE_OK &&
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, off, nullptr) == SQLITE_OK;
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxTextLength);
    m_deadline = 0;
    if (!m_calls) m_timedOut = false;
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CMoxConfigDatabase::onStatement, this);
    sqlite3_progress_handler(db, 1000, &CMoxConfigDatabase::onProgress, this);
    sqlite3_busy_handler(db, &CMoxConfigDatabase::onBusy, this);
    ok = ok && runSql(db, "PRAGMA temp_store = MEMORY") == SQLITE_OK;
    if (!ok) TRACE_MSG("OpenDatabase", "(dump) SqLite error %s", sqlite3_errmsg(db));
    return ok;
}

bool CMoxConfigDatabase::schemaIsPlain() {
    std::vector<std::string> tables;
    {
        MoxStmt s(*this,
                  "SELECT type, rootpage, sql, name FROM sqlite_master WHERE name COLLATE NOCASE "
                  "IN ('Keys', 'Props', 'PropList')");
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const char* type = s.column(0);
            const char* sql = s.column(2);
            if (!type || std::strcmp(type, "table") != 0 || sqlite3_column_int64(s.get(), 1) <= 0 ||
                !sql || strncasecmp(sql, "CREATE TABLE", 12) != 0) {
                TRACE_MSG("OpenDatabase", "refused: %s is a %s, not a table", m_path,
                          type ? type : "?");
                return false;
            }
            tables.emplace_back(s.column(3) ? s.column(3) : "");
        }
        if (rc != SQLITE_DONE) return false;
    }
    // Hidden columns (1) and generated ones (2 virtual, 3 stored) are the
    // file's own code; rowid, oid and _rowid_ as column names would stand
    // for the row order every read relies on.
    for (const std::string& table : tables) {
        MoxStmt s(*this,
                  "SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden != 0 OR name "
                  "COLLATE NOCASE IN ('rowid', 'oid', '_rowid_')");
        s.text(1, table);
        if (s.step() != SQLITE_ROW) return false;
        if (sqlite3_column_int64(s.get(), 0) != 0) {
            TRACE_MSG("OpenDatabase", "refused: %s has hidden or generated columns in %.63s",
                      m_path, table.c_str());
            return false;
        }
    }
    return true;
}

bool CMoxConfigDatabase::openConnection(bool readOnly) {
    if (int rc = checkDatabaseFiles(m_path)) {
        TRACE_MSG("OpenDatabase", "not a regular file: %s (%d)", m_path, rc);
        m_lastError = kMoxDbNotReadable;
        errno = rc;
        return false;
    }
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    if (sqlite3_open_v2(m_path, &m_db, flags, nullptr) != SQLITE_OK || !harden(m_db)) {
        TRACE_MSG("OpenDatabase", "(dump) SqLite error %s", sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    m_checked = false;
    return true;
}

void CMoxConfigDatabase::closeConnection() {
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

// A read-only connection cannot roll back a hot journal that a crashed writer
// left, and then fails every read. One read-write open that touches the schema
// rolls it back; the caller reopens read-only afterwards.
bool CMoxConfigDatabase::recoverHotJournal() {
    std::string journal = std::string(m_path) + kMoxConfigJournalSuffix;
    if (!fileExists(journal.c_str()) || checkDatabaseFiles(m_path) != 0) return false;
    sqlite3* rw = nullptr;
    bool ok = sqlite3_open_v2(m_path, &rw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              harden(rw) && runSql(rw, "SELECT count(*) FROM sqlite_master") == SQLITE_OK;
    sqlite3_close(rw);
    TRACE_MSG("OpenDatabase", "hot journal %s", ok ? "rolled back" : "could not be rolled back");
    return ok;
}

bool CMoxConfigDatabase::CreateDatabase() {
    Call call(this);
    if (m_db) return false;
    platform::outputLog(
        "ConfigDatabase > createDatabase > should be hidden > check if %s starts with dot\n",
        m_path);
    if (!createPrivateFile(m_path) ||
        sqlite3_open_v2(m_path, &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        !harden(m_db)) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    m_readOnly = false;
    m_checked = true;  // nothing to check in a new file
    bool ok = true;
    for (const char* sql : kSchema) ok = SqLite_ExecSql(sql, nullptr, nullptr) && ok;
    ++m_openCount;
    return ok;
}

bool CMoxConfigDatabase::OpenDatabase() {
    Call call(this);
    if (m_db) {
        ++m_openCount;
        return true;
    }
    if (!fileExists(m_path)) return false;
    bool ok = openConnection(m_readOnly);
    if (ok) {
        int rc = runSql(m_db, "SELECT count(*) FROM sqlite_master");
        if (rc != SQLITE_OK) {
            closeConnection();
            // A lock another program holds is no hot journal to roll back.
            ok = !m_busy && !m_timedOut && recoverHotJournal() && openConnection(m_readOnly);
            if (!ok) m_lastError = m_busy ? kMoxDbBusy : kMoxDbNotReadable;
        }
    }
    if (ok && !schemaIsPlain()) {
        closeConnection();
        m_lastError = m_busy ? kMoxDbBusy : kMoxDbNotReadable;
        ok = false;
    }
    ++m_openCount;  // also on failure: the caller's CloseDatabase balances it
    return ok;
}

bool CMoxConfigDatabase::CloseDatabase() {
    if (--m_openCount > 0) return false;
    if (m_db) {
        if (!m_readOnly) CompactDatabase();
        closeConnection();
    }
    delete this;
    return true;
}

bool CMoxConfigDatabase::setReadOnly(bool readOnly) {
    Call call(this);
    if (readOnly == m_readOnly && m_db) return true;
    closeConnection();
    m_readOnly = readOnly;
    if (!fileExists(m_path) || !openConnection(readOnly)) return false;
    if (schemaIsPlain()) return true;
    closeConnection();
    m_lastError = m_busy ? kMoxDbBusy : kMoxDbNotReadable;
    return false;
}

bool CMoxConfigDatabase::BeginTransaction() {
    if (m_db && runSql(m_db, "BEGIN TRANSACTION") != SQLITE_OK)
        TRACE_MSG("BeginTransaction", "(dump) BEGIN TRANSACTION %s", sqlite3_errmsg(m_db));
    return true;
}

bool CMoxConfigDatabase::CommitTransaction() {
    if (m_db && runSql(m_db, "COMMIT TRANSACTION") != SQLITE_OK)
        TRACE_MSG("CommitTransaction", "(dump) COMMIT TRANSACTION %s", sqlite3_errmsg(m_db));
    return true;
}

bool CMoxConfigDatabase::CompactDatabase() {
    if (m_db && runSql(m_db, "VACUUM") != SQLITE_OK)
        TRACE_MSG("CompactDatabase", "(dump) VACUUM %s", sqlite3_errmsg(m_db));
    return true;
}

// Folders written by other writers of the format carry primary-key indexes ordered
// ignoring case while their schema declares the binary order; SQLite then
// reports the file malformed on the first DELETE or duplicates rows on
// INSERT OR REPLACE. Rebuild such indexes before the first write.
bool CMoxConfigDatabase::prepareForWrite() {
    m_lastError = kMoxDbOk;
    if (!m_db) {
        m_lastError = kMoxDbNotOpen;
        return false;
    }
    if (m_checked) return true;
    bool healthy = false;
    {
        MoxStmt check(*this, "PRAGMA integrity_check");
        healthy = check.step() == SQLITE_ROW && check.column(0) &&
                  std::strcmp(check.column(0), "ok") == 0;
    }
    if (!healthy) {
        TRACE_MSG("prepareForWrite", "integrity check failed, rebuilding indexes of %s", m_path);
        if (runSql(m_db, "REINDEX") != SQLITE_OK) {
            TRACE_MSG("prepareForWrite", "(dump) REINDEX %s", sqlite3_errmsg(m_db));
            m_lastError = failureOf(SQLITE_ERROR);
            return false;
        }
    }
    m_checked = true;
    return true;
}

bool CMoxConfigDatabase::GetProperty(const char* name, char* out, unsigned size, const char* def) {
    Call call(this);
    char value[256] = {};
    bool ok = false;
    if (m_db) {
        // Every row is looked at here rather than by a WHERE clause, so that
        // one value too long to read costs only its own row.
        bool found = false;
        ok = scanTable("Props", "substr(PropId, 1, 256), substr(PropValue, 1, 255)",
                       [&](MoxStmt& row) {
                           const char* id = row.column(1);
                           if (found || !id || !name || strcasecmp(id, name) != 0) return;
                           found = true;
                           if (row.column(2))
                               std::snprintf(value, sizeof value, "%s", row.column(2));
                       });
        if (!ok) value[0] = 0;
    }
    if (out && size) std::snprintf(out, size, "%s", value[0] ? value : (def ? def : ""));
    return ok;
}

bool CMoxConfigDatabase::GetProperty(const char* name, int64_t* out, int64_t def) {
    char value[256] = {};
    bool ok = GetProperty(name, value, sizeof value, "");
    if (out) *out = value[0] ? std::strtoll(value, nullptr, 10) : def;
    return ok;
}

bool CMoxConfigDatabase::GetProperty(const char* name, std::vector<std::string>& out) {
    Call call(this);
    if (!m_db) return false;
    MoxStmt s(*this,
              "select PropValue from PropList where PropId = ?1 COLLATE NOCASE order by ValueId");
    s.text(1, name);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        if (s.column(0)) out.emplace_back(s.column(0));
    return rc == SQLITE_DONE;
}

bool CMoxConfigDatabase::SetProperty(const char* name, const char* value) {
    Call call(this);
    if (!prepareForWrite()) return false;
    MoxTransaction t(*this);
    bool ok =
        t.ok() &&
        MoxStmt(*this, "delete from Props where PropId = ?1 COLLATE NOCASE").text(1, name).run() &&
        MoxStmt(*this, "insert into Props ( PropId, PropValue ) values ( ?1, ?2 )")
            .text(1, name)
            .text(2, value)
            .run() &&
        t.commit();
    if (!ok) m_lastError = failureOf(SQLITE_ERROR);
    return ok;
}

bool CMoxConfigDatabase::SetProperty(const char* name, int64_t value) {
    Call call(this);
    if (!prepareForWrite()) return false;
    MoxTransaction t(*this);
    bool ok =
        t.ok() &&
        MoxStmt(*this, "delete from Props where PropId = ?1 COLLATE NOCASE").text(1, name).run() &&
        MoxStmt(*this, "insert into Props ( PropId, PropValue ) values ( ?1, ?2 )")
            .text(1, name)
            .integer(2, value)
            .run() &&
        t.commit();
    if (!ok) m_lastError = failureOf(SQLITE_ERROR);
    return ok;
}

bool CMoxConfigDatabase::SetProperty(const char* name, const std::vector<std::string>& values) {
    Call call(this);
    if (!prepareForWrite()) return false;
    MoxTransaction t(*this);
    bool ok =
        t.ok() &&
        MoxStmt(*this, "delete from PropList where PropId = ?1 COLLATE NOCASE").text(1, name).run();
    for (size_t i = 0; ok && i < values.size(); ++i)
        ok = MoxStmt(*this,
                     "insert into PropList ( PropId, PropValue, ValueId ) values ( ?1, ?2, ?3 )")
                 .text(1, name)
                 .text(2, values[i])
                 .integer(3, (int64_t)i)
                 .run();
    ok = ok && t.commit();
    if (!ok) m_lastError = failureOf(SQLITE_ERROR);
    return ok;
}

bool CMoxConfigDatabase::AddKey(MoxKeyData* key) {
    return addKey(key, false);
}

bool CMoxConfigDatabase::AddUserKey(MoxKeyData* key) {
    return addKey(key, true);
}

bool CMoxConfigDatabase::addKey(MoxKeyData* key, bool uniqueName) {
    Call call(this);
    if (!key || !prepareForWrite()) return false;
    if (key->KeySpec.length > kMoxBlobSize || key->EK.length > kMoxBlobSize ||
        key->PV.length > kMoxPvBlobSize) {
        TRACE_MSG("AddKey", "blob length out of range");
        m_lastError = kMoxDbSqlError;
        return false;
    }
    key->ModifyTime = MoxFileTimeNow();
    std::string keySpec = MoxEncodeKeyField(key->KeySpec.data, key->KeySpec.length);
    std::string ek = MoxEncodeKeyField(key->EK.data, key->EK.length);
    std::string pv = MoxEncodeKeyField(key->PV.data, key->PV.length);

    MoxTransaction t(*this);
    bool ok = t.ok();
    bool nameTaken = false;
    if (ok && uniqueName) {
        // Read under the transaction's write lock: nobody adds the name
        // between this look and the insert.
        MoxStmt taken(*this,
                      "SELECT 1 FROM Keys WHERE KeyType IN (1, 32) AND KeyId != ?1 COLLATE "
                      "NOCASE AND UserId = ?2 COLLATE NOCASE LIMIT 1");
        taken.text(1, key->KeyId).text(2, key->UserId);
        const int rc = taken.step();
        nameTaken = rc == SQLITE_ROW;
        if (nameTaken) TRACE_MSG("AddKey", "refused: a record of %.255s exists", key->UserId);
        ok = rc == SQLITE_DONE;
    }
    ok = ok && MoxStmt(*this, "DELETE FROM Keys WHERE KeyId = ?1 COLLATE NOCASE")
                   .text(1, key->KeyId)
                   .run();
    ok = ok &&
         MoxStmt(*this,
                 "INSERT INTO Keys (KeyId, KeyType, DispName, Perms, GroupId, UserId, Sid, "
                 "KeySpec, EK, PV, ModifyTime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                 "?11)")
             .text(1, key->KeyId)
             .integer(2, key->KeyType)
             .text(3, key->DispName)
             .integer(4, key->Perms)
             .integer(5, key->GroupId)
             .text(6, key->UserId)
             .text(7, key->Sid)
             .text(8, keySpec)
             .text(9, ek)
             .text(10, pv)
             .integer(11, key->ModifyTime)
             .run();
    if (ok && !key->settings.empty()) {
        ok = MoxStmt(*this, "DELETE FROM KeySettings WHERE KeyId = ?1 COLLATE NOCASE")
                 .text(1, key->KeyId)
                 .run();
        for (size_t i = 0; ok && i < key->settings.size(); ++i)
            ok = MoxStmt(*this,
                         "INSERT INTO KeySettings (KeyId, PropId, PropValue) VALUES (?1, ?2, ?3)")
                     .text(1, key->KeyId)
                     .text(2, key->settings[i]->PropId)
                     .text(3, key->settings[i]->PropValue)
                     .run();
    }
    explicit_bzero(keySpec.data(), keySpec.size());
    explicit_bzero(ek.data(), ek.size());
    explicit_bzero(pv.data(), pv.size());
    ok = ok && t.commit();
    if (!ok) m_lastError = nameTaken ? kMoxDbNameTaken : failureOf(SQLITE_ERROR);
    return ok;
}

bool CMoxConfigDatabase::DeleteKey(MoxKeyData* key) {
    Call call(this);
    if (!key || !prepareForWrite()) return false;
    MoxTransaction t(*this);
    bool ok = t.ok() && MoxStmt(*this, "DELETE FROM Keys WHERE KeyId = ?1 COLLATE NOCASE")
                            .text(1, key->KeyId)
                            .run();
    if (!ok) {
        m_lastError = failureOf(SQLITE_ERROR);
        return false;
    }
    // Without a password record nobody can ever open the folder again.
    MoxStmt left(*this, "SELECT count(*) FROM Keys WHERE KeyType IN (1, 32)");
    if (left.step() != SQLITE_ROW || sqlite3_column_int64(left.get(), 0) == 0) {
        TRACE_MSG("DeleteKey", "refused: %s is the last key record", key->KeyId);
        m_lastError = kMoxDbLastKey;
        return false;
    }
    if (!t.commit()) {
        m_lastError = failureOf(SQLITE_ERROR);
        return false;
    }
    return true;
}

bool CMoxConfigDatabase::UpdateKey(MoxKeyData* key) {
    Call call(this);
    if (!key || !prepareForWrite()) return false;
    bool ok = MoxStmt(*this, "UPDATE Keys SET Perms = ?1 WHERE KeyId = ?2 COLLATE NOCASE")
                  .integer(1, key->Perms)
                  .text(2, key->KeyId)
                  .run();
    if (!ok) m_lastError = failureOf(SQLITE_ERROR);
    return ok;
}

int CMoxConfigDatabase::GetKeyCount(uint32_t keyType) {
    Call call(this);
    if (!m_db) return 0;
    MoxStmt s(*this, "select count(*) from Keys WHERE KeyType = ?1");
    s.integer(1, keyType);
    return s.step() == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
}

namespace {

// Whether `text` holds `part`, ignoring ASCII case (as LIKE '%part%' does).
bool containsIgnoringCase(const char* text, const char* part) {
    const size_t n = std::strlen(part);
    for (const char* p = text; *p; ++p)
        if (strncasecmp(p, part, n) == 0) return true;
    return n == 0;
}

// The most characters of a stored blob field ("<length>;<Ascii85>") that
// can be valid for a field of `capacity` bytes: a longer value is skipped.
size_t blobTextBound(size_t capacity) {
    return 6 + CBase85Coder::EncodeBound(capacity);
}

}  // namespace

bool CMoxConfigDatabase::scanTable(const char* table, const char* columns,
                                   const std::function<void(MoxStmt& row)>& onRow) {
    if (!m_db) {
        m_lastError = kMoxDbNotOpen;
        return false;
    }
    const std::string from = std::string(" FROM ") + table;
    // The count walks at most one row past the bound and reads no values.
    {
        MoxStmt count(*this, ("SELECT count(*) FROM (SELECT 1" + from + " LIMIT " +
                              std::to_string(kMoxDbMaxRows + 1) + ")")
                                 .c_str());
        if (count.step() != SQLITE_ROW) {
            m_lastError = failureOf(SQLITE_ERROR);
            return false;
        }
        if ((size_t)sqlite3_column_int64(count.get(), 0) > kMoxDbMaxRows) {
            TRACE_MSG("SqLite_ExecSql", "refused: more than %zu rows in %s of %s", kMoxDbMaxRows,
                      table, m_path);
            m_lastError = kMoxDbTooManyRows;
            return false;
        }
    }
    MoxStmt rows(
        *this, (std::string("SELECT rowid, ") + columns + from + " WHERE rowid > ?1 ORDER BY rowid")
                   .c_str());
    MoxStmt next(*this,
                 ("SELECT rowid" + from + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1").c_str());
    int64_t after = INT64_MIN;
    size_t seen = 0;
    rows.integer(1, after);
    for (;;) {
        int rc = rows.step(true);
        if (rc == SQLITE_ROW) {
            after = sqlite3_column_int64(rows.get(), 0);
            if (++seen > kMoxDbMaxRows) {
                m_lastError = kMoxDbTooManyRows;
                return false;
            }
            onRow(rows);
            continue;
        }
        if (rc == SQLITE_DONE) return true;
        // A value too long for the length limit (or the heap) ends the
        // statement on its row: skip that row and go on behind it.
        if (rc != SQLITE_TOOBIG && rc != SQLITE_NOMEM) {
            TRACE_MSG("SqLite_ExecSql", "(dump) SqLite error %s reading %s", sqlite3_errmsg(m_db),
                      table);
            m_lastError = failureOf(rc);
            return false;
        }
        rows.reset();
        next.reset();
        next.integer(1, after);
        if (next.step() != SQLITE_ROW) {
            m_lastError = failureOf(SQLITE_ERROR);
            return false;
        }
        after = sqlite3_column_int64(next.get(), 0);
        TRACE_MSG("SqLite_ExecSql", "skipping row %lld of %s: a value is too long",
                  (long long)after, table);
        if (++seen > kMoxDbMaxRows) {
            m_lastError = kMoxDbTooManyRows;
            return false;
        }
        rows.integer(1, after);
    }
}

bool CMoxConfigDatabase::ForEachKey(
    const std::function<void(std::unique_ptr<MoxKeyData>& record)>& onRecord) {
    Call call(this);
    m_lastError = kMoxDbOk;
    // Each value is cut one character past the most its field can hold: a
    // text is then cut to its field as always, a blob that long is no blob.
    static const std::string kColumns = [] {
        auto cut = [](const char* column, size_t bound) {
            return std::string("substr(") + column + ", 1, " + std::to_string(bound + 1) + ")";
        };
        return cut("KeyId", kMoxKeyIdSize) + ", " + cut("KeyType", 32) + ", " +
               cut("DispName", kMoxNameSize) + ", " + cut("Perms", 32) + ", " + cut("GroupId", 32) +
               ", " + cut("UserId", kMoxNameSize) + ", " +
               cut("KeySpec", blobTextBound(kMoxBlobSize)) + ", " +
               cut("EK", blobTextBound(kMoxBlobSize)) + ", " +
               cut("PV", blobTextBound(kMoxPvBlobSize)) + ", " + cut("Sid", kMoxNameSize) + ", " +
               cut("ModifyTime", 32);
    }();
    static const size_t kBlobBounds[3] = {blobTextBound(kMoxBlobSize), blobTextBound(kMoxBlobSize),
                                          blobTextBound(kMoxPvBlobSize)};
    std::unique_ptr<MoxKeyData> record;
    bool ok = scanTable("Keys", kColumns.c_str(), [&](MoxStmt& row) {
        const char* columns[10];
        for (int c = 0; c < 10; ++c) columns[c] = row.column(c + 1);
        for (int b = 0; b < 3; ++b) {
            const char* blob = columns[6 + b];
            if (blob && std::strlen(blob) > kBlobBounds[b]) {
                TRACE_MSG("FindKeys", "skipping key record %.63s: a key field is too long",
                          columns[0] ? columns[0] : "");
                return;
            }
        }
        if (!record) record.reset(new (std::nothrow) MoxKeyData);
        if (!record || !MoxDecodeKeyRow(columns, record.get())) return;
        record->ModifyTime = columnInt(row.column(11));
        onRecord(record);
    });
    return ok;
}

bool CMoxConfigDatabase::FindKeys(uint32_t keyType, const char* userFilter,
                                  std::vector<MoxKeyData*>& out) {
    std::vector<MoxKeyData*> found;
    bool tooMany = false;
    bool ok = ForEachKey([&](std::unique_ptr<MoxKeyData>& k) {
        if ((keyType || userFilter) && k->KeyType != keyType) return;
        if (userFilter && !containsIgnoringCase(k->UserId, userFilter)) return;
        if (found.size() == kMoxDbMaxFoundKeys) {
            tooMany = true;
            return;
        }
        found.push_back(k.release());
    });
    if (ok && tooMany) {
        TRACE_MSG("FindKeys", "refused: more than %zu key records in %s", kMoxDbMaxFoundKeys,
                  m_path);
        m_lastError = kMoxDbTooManyRows;
        ok = false;
    }
    if (!ok) {
        for (MoxKeyData* k : found) delete k;
        return false;
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

bool MoxDecodeKeyRow(const char* const columns[10], MoxKeyData* k) {
    if (!columns || !k) return false;
    k->Dispose();
    const char* keyId = columns[0];
    if (!keyId) return false;
    copyColumn(k->KeyId, keyId);
    k->KeyType = (uint32_t)columnInt(columns[1]);
    copyColumn(k->DispName, columns[2]);
    k->Perms = (uint32_t)columnInt(columns[3]);
    k->GroupId = (uint32_t)columnInt(columns[4]);
    copyColumn(k->UserId, columns[5]);
    copyColumn(k->Sid, columns[9]);
    long keySpec = MoxDecodeKeyField(columns[6], k->KeySpec.data, sizeof k->KeySpec.data);
    long ek = MoxDecodeKeyField(columns[7], k->EK.data, sizeof k->EK.data);
    long pv = MoxDecodeKeyField(columns[8], k->PV.data, sizeof k->PV.data);
    bool password = k->KeyType == kMoxKeyTypePassword || k->KeyType == kMoxKeyTypeUserPassword;
    bool good = keySpec >= 0 && ek >= 0 && pv >= 0;
    // Password records have one layout; anything else would be read past
    // the fields the authenticator uses.
    if (good && password)
        good =
            keySpec == kMoxKeySpecLength && ek == kMoxWrappedKeyLength && pv == kMoxVerifierLength;
    if (!good) {
        TRACE_MSG("FindKeys", "skipping key record %.63s: bad KeySpec/EK/PV (%ld/%ld/%ld)", keyId,
                  keySpec, ek, pv);
        k->Dispose();
        return false;
    }
    k->KeySpec.length = (uint32_t)keySpec;
    k->EK.length = (uint32_t)ek;
    k->PV.length = (uint32_t)pv;
    return true;
}
