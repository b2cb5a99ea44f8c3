// The depth-first walk over a mailbox's folders that the thread scan and
// the extraction share, so both see the same messages at the same (folder
// path, index) positions, and the plan that lets a second walk reach the
// same messages without reading every folder's tables again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/mailbox_rules.h"
#include "pst/pff_handle.h"

namespace corvel::pst_walk {

// Where the thread scan found every message, so that the extraction reaches
// the same messages without reading each folder's tables a second time
// (libpff re-reads a folder's contents and hierarchy tables for every new
// folder item, and that costs about as much as reading its messages): the
// folders in walk order, each with its parent, and the messages of each
// folder that could be opened, with their index in the folder. About eight
// bytes a message, beside the thread scan's identifiers.
struct WalkPlan {
    struct Message {
        std::uint32_t index;
        std::uint32_t id;
    };
    struct Folder {
        std::string path;
        std::uint32_t id = 0;
        // Index of the parent folder in `folders`; unused for the root.
        std::size_t parent = 0;
        std::vector<Message> messages;
    };
    std::vector<Folder> folders;
    // False when some identifier could not be read: the extraction then
    // walks the folders again.
    bool complete = true;
};

// Depth-first walk shared by the thread scan and the extraction, so both
// see the same messages at the same (folder path, index) positions.
// Children are pushed in index order and popped from the end: siblings are
// visited in reverse index order, messages of a folder in index order. With
// `plan`, records where each message was found.
template <class Visit>
void walk_mailbox(pff::Item root, Visit&& visit, WalkPlan* plan = nullptr) {
    struct FolderEntry {
        std::string path;
        pff::Item folder;
        std::optional<std::uint32_t> id;
        std::size_t parent = 0;
    };
    std::vector<FolderEntry> stack;
    stack.push_back({std::string(), std::move(root), std::nullopt, 0});
    while (!stack.empty()) {
        FolderEntry entry = std::move(stack.back());
        stack.pop_back();
        WalkPlan::Folder* planned = nullptr;
        const std::size_t plan_index = plan != nullptr ? plan->folders.size() : 0;
        if (plan != nullptr) {
            planned = &plan->folders.emplace_back();
            planned->path = entry.path;
            planned->id = entry.id.value_or(0);
            planned->parent = entry.parent;
            if (plan_index > 0 && !entry.id) plan->complete = false;
        }
        const int messages = pff::sub_message_count(entry.folder.get());
        for (int i = 0; i < messages; ++i) {
            // A message libpff cannot open is still visited (as null), so
            // that it is reported and positions stay the same in both walks.
            pff::Item message = pff::sub_message(entry.folder.get(), i);
            if (planned != nullptr) {
                const std::optional<std::uint32_t> id =
                    message ? pff::identifier(message.get()) : std::nullopt;
                if (!id) plan->complete = false;
                planned->messages.push_back({static_cast<std::uint32_t>(i), id.value_or(0)});
            }
            visit(entry.path, static_cast<std::uint64_t>(i), message.get());
        }
        const int folders = pff::sub_folder_count(entry.folder.get());
        for (int i = 0; i < folders; ++i) {
            pff::Item child = pff::sub_folder(entry.folder.get(), i);
            if (!child) continue;
            std::string name = pff::folder_name(child.get());
            std::optional<std::uint32_t> id;
            if (plan != nullptr) id = pff::identifier(child.get());
            stack.push_back({join_folder_path(entry.path, name), std::move(child), id, plan_index});
        }
    }
}

// The walk again along a complete plan: the same messages in the same
// order, reached through the item tree, from the message at walk position
// `first` on (those before it were read in the first walk and are neither
// opened nor visited again) up to, not including, position `end`; folders
// after that are not opened. A message that cannot be reached again
// (libpff found it through the same tree the first time) is visited with a
// null item, so that positions stay those of the plan's walk.
template <class Visit>
void replay_walk(pff::Item root, const WalkPlan& plan, std::uint64_t first, Visit&& visit,
                 std::uint64_t end = UINT64_MAX) {
    const std::size_t count = plan.folders.size();
    // A folder's item is kept until its last sub-folder has been reached.
    std::vector<std::size_t> last_use(count);
    for (std::size_t f = 0; f < count; ++f) {
        last_use[f] = f;
        if (f > 0) last_use[plan.folders[f].parent] = f;
    }
    std::vector<pff::Item> items(count);
    std::uint64_t position = 0;
    for (std::size_t f = 0; f < count && position < end; ++f) {
        const WalkPlan::Folder& folder = plan.folders[f];
        pff::Item item;
        if (f == 0) {
            item = std::move(root);
        } else if (items[folder.parent]) {
            item = pff::sub_item(items[folder.parent].get(), folder.id);
        }
        for (const WalkPlan::Message& m : folder.messages) {
            if (position >= end) break;
            if (position++ < first) continue;
            pff::Item message;
            if (item) message = pff::sub_item(item.get(), m.id);
            visit(folder.path, static_cast<std::uint64_t>(m.index), message.get());
        }
        items[f] = std::move(item);
        if (f > 0 && last_use[folder.parent] == f) items[folder.parent].reset();
        if (last_use[f] == f) items[f].reset();
    }
}

}  // namespace corvel::pst_walk
