#pragma once
// Asking the service whether a newer test build exists. The client performs
// the request; the controller decides when: one check at a time, 900 s
// between a failure and the retry, and a pause (the settings' suspension,
// 3600 s by default) after an answer. An update found is only kept.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Dispatch.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "reporter/sdk/VXMClientBase.h"

inline constexpr const char* VXMBetaErrorDomain = "VXMBetaErrorDomain";

class VXMBetaClient : public VXMClientBase {
  public:
    using Completion =
        std::function<void(std::optional<platform::Value>, std::optional<platform::Error>)>;
    VXMBetaClient() : VXMClientBase("") {}
    // The endpoint with build, display version, instance and source; joined
    // with "&" when the endpoint has a query already.
    std::string appendUpdateQueryParamsToURL(const std::string& url) const;
    void getUpdateWithURL(const std::string& url, Completion completion);
};

// The texts of the prompt that offers a found build: each looked up by its
// key in the string table "Vexmor" through `localized` (key, default), the
// default where there is no lookup or the table has no text.
struct VXMBetaUpdate {
    using Localizer =
        std::function<std::string(const std::string& key, const std::string& defaultValue)>;
    static constexpr const char* kStringTable = "Vexmor";
    static constexpr const char* kPromptTitleKey = "VexmorDistributionPromptTitle";
    static constexpr const char* kPromptMessageKey = "VexmorDistributionPromptMessage";
    static constexpr const char* kCancelKey = "VexmorDistributionPromptCancelTitle";
    static constexpr const char* kInstallKey = "VexmorDistributionPromptInstallTitle";

    // The message names `applicationName` in place of its "%@".
    VXMBetaUpdate(const platform::Value& answer, const std::string& applicationName,
                  const Localizer& localized = {});
    std::string url;
    std::optional<std::string> version;
    std::string promptTitle;
    std::string promptMessage;
    std::string cancelLabel;
    std::string installLabel;
};

class VXMBetaController : public std::enable_shared_from_this<VXMBetaController> {
  public:
    // How a check asks: (endpoint, completion); the beta client by default.
    using Fetch = std::function<void(const std::string& url, VXMBetaClient::Completion)>;
    struct Settings {
        std::optional<std::string> updateEndpoint;
        int64_t suspendDurationSecs = 3600;
    };

    static std::shared_ptr<VXMBetaController> create(
        Fetch fetch, platform::Clock& clock = platform::systemClock());
    void setSettings(Settings settings);
    // What a found update's prompt texts name and where they are looked up.
    void setPromptTexts(std::string applicationName, VXMBetaUpdate::Localizer localized = {});
    bool hasSettings() const;
    void checkForUpdate();
    // Dropped (its completion never runs) while suspended, without settings
    // or while a retry waits.
    void maybeGetUpdate(std::function<void()> completion);
    void temporarilySuspendChecks();
    void allowChecks();
    bool shouldGetUpdates() const;
    bool checksSuspended() const;
    bool retrying() const;
    std::optional<VXMBetaUpdate> update() const;
    const platform::DispatchQueuePtr& queue() const { return queue_; }

  private:
    VXMBetaController(Fetch fetch, platform::Clock& clock);
    void finished(std::optional<platform::Value> answer, std::optional<platform::Error> error,
                  std::function<void()> completion);

    Fetch fetch_;
    platform::Clock& clock_;
    platform::DispatchQueuePtr queue_;
    mutable std::mutex mutex_;
    std::optional<Settings> settings_;
    std::string applicationName_;
    VXMBetaUpdate::Localizer localized_;
    std::optional<VXMBetaUpdate> update_;
    bool suspended_ = false;
    bool retrying_ = false;
    bool checking_ = false;
    platform::DispatchTimerPtr suspensionTimer_;
};
