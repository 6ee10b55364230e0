#pragma once
// Reading members of the JSON documents that servers send us.

#include <stdexcept>

#include <json/value.h>

// Calls the function for each element of an array member in order. Null (as an
// absent member reads) has no elements; any other type is an error, since
// jsoncpp would otherwise walk an object's values as if they were elements.
template <typename Function>
void ForEachArrayElement(const Json::Value& array, Function&& function) {
  if (array.isNull()) return;
  if (!array.isArray()) throw std::runtime_error("Type is not convertible to array");
  for (const Json::Value& element : array) function(element);
}
