// placeholder until this module is written
namespace wm {}
