// The largest folder the database bounds allow (kMoxDbMaxRows full key
// records) against one call's deadline: the users list's read of every
// record, and an unlock with the right and with a wrong password. Each must
// take at most a quarter of the deadline, leaving the rest for a slow,
// shared machine and the sanitizers. Prints the times and a RATIO line each.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Crypto/TraceLog.h"
#include "Database/MoxConfigDatabase.h"
#include "folder/MoxEncryptedFolder.h"
#include "support/BenchFolder.h"

namespace {

double bestSeconds(const std::function<bool()>& call, bool* answered) {
    double best = 1e9;
    *answered = true;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        *answered = call() && *answered;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

bool unlock(const std::string& dir, const char* password) {
    MoxAuthentication request;
    request.SetName("bench");
    request.SetPassword(password);
    uint32_t err = 0;
    std::unique_ptr<CMoxEncryptedFolder> f(
        CMoxEncryptedFolder::Connect(dir.c_str(), &request, &err));
    return f != nullptr || err == kMoxErrLogonFailure;
}

}  // namespace

int main() {
    CTraceLog::SetEcho(false);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tessaro-largest-" + std::to_string(getpid()));
    if (!bench::makeBenchFolder(dir.string())) return 1;
    const std::string db = (dir / kMoxConfigDbName).string();
    // Copies of the user's record under other ids and names, up to the bound.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kMoxDbMaxRows - 1) +
        ") INSERT INTO Keys SELECT KeyId || '-' || i, KeyType, DispName, Perms, GroupId, 'u' || "
        "i, SID, KeySpec, EK, PV, ModifyTime FROM Keys, n";
    sqlite3* h = nullptr;
    const bool filled = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
                        sqlite3_exec(h, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    if (!filled) return 1;

    size_t rows = 0;
    bool listed = false, right = false, wrong = false;
    const double list = bestSeconds(
        [&] {
            auto* d = new CMoxConfigDatabase(db.c_str(), true);
            bool ok;
            {
                CMoxConfigDatabase::Call call(d);
                rows = 0;
                ok = d->OpenDatabase() &&
                     d->ForEachKey([&](std::unique_ptr<MoxKeyData>&) { ++rows; });
            }
            d->CloseDatabase();
            return ok && rows == kMoxDbMaxRows;
        },
        &listed);
    const double open = bestSeconds([&] { return unlock(dir.string(), "bench"); }, &right);
    const double refuse = bestSeconds([&] { return unlock(dir.string(), "wrong"); }, &wrong);
    std::filesystem::remove_all(dir);
    if (!listed || !right || !wrong) std::printf("a call on the largest folder failed\n");

    const double deadline = std::chrono::duration<double>(kMoxDbCallBudget).count();
    std::printf("largest folder (%zu records): users read %.3f s, unlock %.3f s, wrong %.3f s\n",
                kMoxDbMaxRows, list, open, refuse);
    std::printf("RATIO largest_folder_users_read_vs_deadline %.3f goal <= 0.25\n", list / deadline);
    std::printf("RATIO largest_folder_unlock_vs_deadline %.3f goal <= 0.25\n", open / deadline);
    std::printf("RATIO largest_folder_wrong_password_vs_deadline %.3f goal <= 0.25\n",
                refuse / deadline);
    return listed && right && wrong ? 0 : 1;
}
