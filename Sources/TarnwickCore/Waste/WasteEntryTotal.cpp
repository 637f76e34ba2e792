/*
 * Keeps a running total for one entry: each added item raises the count and the bytes, but just
 * the largest stay listed, so the totals can exceed what the list adds up to.
 */
#include "Waste/WasteEntryTotal.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Settings/JsonDecoder.hpp"
#include "Waste/WasteLimits.hpp"

namespace tarnwick {

void WasteEntryTotal::add(const WasteItem& item) {
    count += 1;
    bytes += item.bytes;
    // Listed by what moving them takes, as the report shows them.
    const auto place = std::find_if(items.begin(), items.end(),
                                    [&](const WasteItem& i) { return i.movedBytes() < item.movedBytes(); });
    // Equal sizes are passed over, so a tie goes behind the earlier item. With ten listed and none
    // smaller, the place is index 10 and the item is counted but not listed.
    if (static_cast<std::size_t>(place - items.begin()) >= WasteLimits::topItems) return;
    items.insert(place, item);
    if (items.size() > WasteLimits::topItems) items.pop_back();
}

WasteEntryTotal WasteEntryTotal::decode(const JsonDecoder& d) {
    WasteEntryTotal total;
    total.count = d.required("count").integer();
    total.bytes = d.required("bytes").integer();
    total.items = d.required("items").list<WasteItem>(&WasteItem::decode);
    return total;
}

void to_json(nlohmann::json& out, const WasteEntryTotal& total) {
    out = nlohmann::json{{"count", total.count}, {"bytes", total.bytes}, {"items", total.items}};
}

}  // namespace tarnwick
