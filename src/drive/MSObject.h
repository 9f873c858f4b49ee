#pragma once
// The root of the storage-drive layer: every class of namespace HXB but the exceptions derives
// from MSObject. Objects are owned by whoever made them and are destroyed through the virtual
// destructor.
#include <string>

namespace HXB {

class MSObject {
public:
    MSObject() = default;
    MSObject(const MSObject&) = default;
    MSObject& operator=(const MSObject&) = default;
    virtual ~MSObject();

    // The readable name of the type pointer-to-constant MSObject ("HXB::MSObject const*"), the
    // same text for every class that does not override it.
    virtual std::string Description() const;
    // Writes Description() (the override, when there is one) and a line feed to standard output.
    virtual void Show() const;
};

}  // namespace HXB
