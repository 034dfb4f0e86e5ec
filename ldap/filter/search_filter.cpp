/*
 * Defines Not's constructor where Node is complete, as make_unique requires.
 */
#include "ldap/filter/search_filter.h"

namespace ldap::filter {

Not::Not(Node operand) : operand_(std::make_unique<const Node>(std::move(operand))) {}

}  // namespace ldap::filter
