// The operators of an existing site: accounts of its workgroup file
// (<name>.mdw) in "Administrators", added, removed and given a new password
// after the site was made, under the rules of the site's creation
// (CheckOperatorAccount).  The server's own account is never touched, and
// the last member of "Administrators" is never removed: without one nobody
// could open the server's window.
#pragma once

#include <string>

namespace drovana::site {

// Each throws SiteError with a message for the user; nothing is changed
// then.  `workgroup` is the path of the workgroup file.
void AddOperator(const std::string& workgroup, const std::string& name, const std::string& password);
void RemoveOperator(const std::string& workgroup, const std::string& name);
void SetOperatorPassword(const std::string& workgroup, const std::string& name,
                         const std::string& password);

}  // namespace drovana::site
