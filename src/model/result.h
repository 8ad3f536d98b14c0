#pragma once

#include <vector>

class Request;
class Update;

// One request paired with the updates offered for it. Borrows both: the request and every
// update must outlive the result.
class Result
{
public:
    explicit Result(const Request& request);

    const Request& getRequest() const { return request; }
    const std::vector<const Update*>& getUpdates() const { return updates; }

    void addUpdate(const Update& update);

private:
    const Request& request;
    std::vector<const Update*> updates;
};
