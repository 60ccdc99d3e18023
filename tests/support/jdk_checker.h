// The JDK side of the interoperability tests: tests/jdk/PixfoldCheck.java,
// which decodes TIFF pages with javax.imageio and compares them with
// expected pixels (see that file for its manifest format).
#pragma once

#include <string>

namespace testsupport {

// Compiles the checker into the build tree once and returns the class
// directory; "" (with a test failure added) when javac fails. Callers skip
// when there is no JDK (HaveCommand("javac") and HaveCommand("java")).
std::string JdkCheckerClassDir();

// The same for any program of tests/jdk: compiles tests/jdk/NAME.java into
// the build tree once and returns the class directory ("" with a failure).
std::string JdkClassDir(const std::string& name);

} // namespace testsupport
