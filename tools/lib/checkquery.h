#pragma once

#include <string>
#include <string_view>
#include <vector>

// One component named in an update query, its values unescaped, as UTF-8.
struct CheckQueryComponent
{
    std::string project;
    std::string name;
    std::string type;
    std::string version;
};

// The update query "<s><update><component project='p' name='n' type='t' version='v' />...
// </update></s>" read as the XML it is: either quote, attributes in any order, blanks and
// comments where XML allows them, an XML declaration in front. Writers that did not escape
// their values are still understood: a value ends at the quote that is followed by a blank,
// "/" or ">", and an "&" that begins no entity is kept.
namespace CheckQuery {

// Whether bytes hold a whole query: apart from trailing blanks they end with the closing
// tag of "s".
bool isComplete(std::string_view bytes);

// Reads a whole query; false with the cause in error when it is not a query.
bool parse(std::string_view bytes, std::vector<CheckQueryComponent>* components,
           std::string* error);

} // namespace CheckQuery
