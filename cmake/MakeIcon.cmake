# The application icon from the product logo: its mark (the logo's first 16 x 24 units),
# centred on a light rounded square so it reads on dark and light panels alike.
# cmake -DLOGO=<logo.svg> -DTEMPLATE=<icon.svg.in> -DOUTPUT=<icon.svg> -P MakeIcon.cmake
file(READ "${LOGO}" logo)
string(REGEX REPLACE "^.*<svg[^>]*>[\r\n]*" "" LOGO_BODY "${logo}")
string(REGEX REPLACE "</svg>[\r\n\t ]*$" "" LOGO_BODY "${LOGO_BODY}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
