#include "repository/listing_page.h"

#include "text/dates.h"
#include "text/text.h"

#include <tinyxml2.h>

#include <cstring>

namespace {

const char* property_text(const tinyxml2::XMLElement* parent, const char* name)
{
    const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
    if (!child)
        return nullptr;
    const char* text = child->GetText();
    return text ? text : "";
}

}  // namespace

std::optional<list_blobs_segmented_response> parse_list_blobs_page(const std::string& xml)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
        return std::nullopt;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root || std::strcmp(root->Name(), "EnumerationResults") != 0)
        return std::nullopt;
    const tinyxml2::XMLElement* blobs = root->FirstChildElement("Blobs");
    if (!blobs)
        return std::nullopt;

    list_blobs_segmented_response page;
    for (const auto* blob = blobs->FirstChildElement("Blob"); blob; blob = blob->NextSiblingElement("Blob")) {
        const char* name = property_text(blob, "Name");
        if (!name)
            return std::nullopt;
        list_blobs_segmented_item item{name, false, std::nullopt, {}};
        if (const auto* properties = blob->FirstChildElement("Properties")) {
            if (const char* modified = property_text(properties, "Last-Modified"))
                item.last_modified = parse_rfc1123(modified);
            if (const char* length = property_text(properties, "Content-Length"))
                item.facts.size = parse_decimal(length);
            // Listed bare, sent back quoted as the ETag header has it.
            if (const char* etag = property_text(properties, "Etag"); etag && *etag)
                item.facts.etag = *etag == '"' ? std::string(etag) : '"' + std::string(etag) + '"';
            if (const char* md5 = property_text(properties, "Content-MD5"))
                item.facts.content_md5 = md5;
        }
        page.blobs.push_back(std::move(item));
    }
    for (const auto* prefix = blobs->FirstChildElement("BlobPrefix"); prefix;
         prefix = prefix->NextSiblingElement("BlobPrefix")) {
        const char* name = property_text(prefix, "Name");
        if (!name)
            return std::nullopt;
        page.blobs.push_back({name, true, std::nullopt, {}});
    }
    if (const char* marker = property_text(root, "NextMarker"))
        page.next_marker = marker;
    return page;
}
