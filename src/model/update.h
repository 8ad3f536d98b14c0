#pragma once

#include "component.h"

#include <string>

// A component that the update server offers, with its changelog and package link.
class Update : public Component
{
public:
    Update(const std::string& project, const std::string& name, const std::string& type,
           const std::string& version, const std::string& description,
           const std::string& copyrights, const std::string& author, const std::string& webpage,
           const std::string& email, const std::string& changelog, const std::string& link,
           bool critical, unsigned int timestamp);

    const std::string& getChangelog() const { return changelog; }
    const std::string& getLink() const { return link; }
    bool isCritical() const { return critical; }
    unsigned int getTimestamp() const { return timestamp; }
    // The share of installations (0 to 100 percent) the publisher releases this version to;
    // 100 unless the answer said otherwise.
    int getRollout() const { return rollout; }
    void setRollout(int share) { rollout = share; }

private:
    std::string changelog;
    std::string link;
    bool critical;
    unsigned int timestamp;
    int rollout = 100;
};
