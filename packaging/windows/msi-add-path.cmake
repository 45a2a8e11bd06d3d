# Puts the installation folder on the user's PATH, so that tressel-fetch.exe runs by its
# name in any Command Prompt, and takes it off again on uninstall: the Environment table
# and its two actions, added to the .msi that wixl built (wixl has no Environment
# element). "=-PATH" is the user's PATH (no "*": not the machine's), set on install ("=")
# and undone on removal ("-"); "[~];" appends the folder to what is there and removes only
# that part again.
#   cmake -DMSIBUILD=... -DMSI=... -DCOMPONENT=... -P msi-add-path.cmake
# Each query is one quoted argument: the value's ";" must not split it as a CMake list.
set(create "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
set(entry "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('UserPath', '=-PATH', '[~];[INSTALLDIR]', '${COMPONENT}')")
set(remove "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)")
set(write "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
execute_process(COMMAND "${MSIBUILD}" "${MSI}" -q "${create}" -q "${entry}" -q "${remove}" -q "${write}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "msibuild could not add the PATH entry to ${MSI}")
endif()
