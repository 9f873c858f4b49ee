/*
 * Hands out one CoreDataManager per entity name and one StoreFile per file name, creating them on
 * first request and owning them from then on. Managers and files have separate mutexes, and a
 * third one guards the process-wide container. configureShared has to run before the first manager
 * is requested from that container.
 */
#include "store/StoreContainer.h"

#include "store/CoreDataManager.h"
#include "store/StoreFile.h"

#include <cstdlib>
#include <stdexcept>

namespace {

// A function-local static is built on first call, so shared() also works from the initialisers of
// other static objects.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::unique_ptr<StoreContainer>& sharedSlot() {
    static std::unique_ptr<StoreContainer> slot;
    return slot;
}

} // namespace

StoreContainer::StoreContainer(std::filesystem::path root, StoreSchema schema, std::string defaultFileName)
    : m_root(std::move(root)), m_schema(std::move(schema)), m_defaultFileName(std::move(defaultFileName)) {
    m_schema.validate();
}

// Defined here because the unique_ptr members need the complete types to delete them. m_files,
// declared last, is destroyed first, while the m_schema its StoreFile objects refer to still
// exists.
StoreContainer::~StoreContainer() = default;

std::filesystem::path StoreContainer::defaultRoot() {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') {
        data = xdg;
    } else {
        // A relative or empty XDG_DATA_HOME is ignored. HOME=/home/u gives /home/u/.local/share;
        // without HOME the path starts at "/".
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
    }
    return data / "Tavo" / "Orlune Utility";
}

StoreContainer& StoreContainer::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<StoreContainer>(defaultRoot());
    return *slot;
}

// Also replaces a container that shared() has already created, as long as it has no managers, so
// references taken from shared() earlier end here.
void StoreContainer::configureShared(std::filesystem::path root, StoreSchema schema, std::string defaultFileName) {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (slot) {
        // This lock is released at the end of the block, before the assignment below destroys the
        // old container together with this mutex.
        std::lock_guard registry(slot->m_registryMutex);
        if (!slot->m_managers.empty())
            throw std::logic_error("the process's store is configured after its first use");
    }
    slot = std::make_unique<StoreContainer>(std::move(root), std::move(schema), std::move(defaultFileName));
}

CoreDataManager& StoreContainer::getInstance(const std::string& entity) { return instance(entity, nullptr); }

CoreDataManager& StoreContainer::getInstance(const std::string& entity, const std::string& fileName) {
    return instance(entity, &fileName);
}

// A null fileName accepts an existing manager whatever its file, and means the default file just
// when the manager is created here.
CoreDataManager& StoreContainer::instance(const std::string& entity, const std::string* fileName) {
    std::lock_guard lock(m_registryMutex);
    // Checked before operator[] below, so an unknown name leaves no empty entry that
    // configureShared would count as a manager.
    if (!m_schema.entity(entity))
        throw std::invalid_argument("the store " + m_schema.name + " has no entity " + entity);
    auto& slot = m_managers[entity];
    if (!slot) {
        slot.reset(new CoreDataManager(*this, entity, fileName ? *fileName : m_defaultFileName));
    } else if (fileName && *fileName != slot->coreDataFileName()) {
        throw std::logic_error("the manager of " + entity + " uses the store file \"" + slot->coreDataFileName() +
                               "\", not \"" + *fileName + "\"");
    }
    return *slot;
}

StoreFile* StoreContainer::file(const std::string& fileName, StoreError* error) {
    std::lock_guard lock(m_filesMutex);
    auto& slot = m_files[fileName];
    if (slot) return slot.get();
    const auto path = storePath(fileName);
    try {
        slot = std::make_unique<StoreFile>(path, m_schema);
        return slot.get();
    } catch (const SqliteError& e) {
        // Removes the empty entry made by operator[] above; `slot` refers to nothing after this
        // line.
        m_files.erase(fileName);
        storeLog("Unresolved error " + std::string(e.what()) + ", {code = " + std::to_string(e.code()) +
                 "; path = \"" + path.string() + "\"}");
        if (error) *error = StoreError{e.code(), e.what()};
        return nullptr;
    }
}
